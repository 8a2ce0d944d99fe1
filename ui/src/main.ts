// The installer page: mounts the wizard and starts talking to the host.
import { mount } from 'svelte';
import App from './components/App.svelte';
import { startUp } from './state/actions';
import './style.css';

mount(App, { target: document.getElementById('app')! });
startUp().catch((error: unknown) => console.error('installer page start-up failed', error));
