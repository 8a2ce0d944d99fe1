/// <reference types="svelte" />
/// <reference types="vite/client" />

// Build settings the page is compiled with (vite.config.ts).
/** Host name of the official runtime host, shown in the footer. */
declare const __ZARN_RUNTIME_HOST__: string;
/** The front end's version, shown in the footer. */
declare const __ZARN_VERSION__: string;
