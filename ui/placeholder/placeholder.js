// The placeholder page: proves the wiring between page and host by calling three host
// commands and counting "bootstrap" events. It speaks the shell's IPC protocol
// (docs/ipc.md) directly; the wizard's ipc module replaces it.

async function invoke(command, args = {}) {
  const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
    cache: 'no-store',
  });
  if (response.status !== 200) throw await response.text();
  const reply = await response.json();
  if (!reply.ok) throw reply.error;
  return reply.value;
}

// One event stream for the page; resolves once the shell has registered it, so that no
// event emitted after this point is missed.
function listen(event, handler) {
  const source = new EventSource('/events');
  source.onmessage = (message) => {
    const { event: name, payload } = JSON.parse(message.data);
    if (name === event) handler(payload);
  };
  return new Promise((resolve) => {
    source.onopen = () => resolve(() => source.close());
  });
}

function show(id, text) {
  document.getElementById(id).textContent = text;
}

let events = 0;
await listen('bootstrap', () => show('events', String(++events)));
for (const [command, id] of [['get_mode', 'mode'], ['get_zarn_home', 'home'], ['get_log_path', 'log-path']]) {
  invoke(command).then((value) => show(id, String(value)), (error) => show(id, `错误：${error}`));
}
