// The page's only link to the host: commands over POST /ipc/<command> and host events over one
// Server-Sent Events stream at /events, as docs/ipc.md describes. Nothing else in the page knows
// how the shell is reached.

type Handler = (payload: unknown) => void;

const handlers = new Map<string, Set<Handler>>();
let streamOpen: Promise<void> | null = null;

/**
 * Runs a host command with named arguments. Resolves with its value; rejects with the command's
 * error text, or with the shell's refusal text when the shell turned the request away.
 */
export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let response: Response;
  let body: string;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
    body = await response.text();
  } catch (error) {
    throw `无法连接安装程序（${command}）：${error instanceof Error ? error.message : String(error)}`;
  }
  // Any status but 200 is the shell refusing the request before a command saw it.
  if (response.status !== 200) throw body || `${command}: HTTP ${response.status}`;
  let reply: { ok?: unknown; value?: unknown; error?: unknown };
  try {
    reply = JSON.parse(body);
  } catch {
    throw `${command}: the installer sent an unreadable answer`;
  }
  if (reply.ok !== true) throw typeof reply.error === 'string' ? reply.error : String(reply.error);
  return reply.value as T;
}

// One stream for the whole page, opened by the first listener. EventSource reconnects by itself
// and asks for the events it missed.
function openStream(): Promise<void> {
  if (streamOpen) return streamOpen;
  const source = new EventSource('/events');
  source.onmessage = (message: MessageEvent<string>) => {
    let frame: { event?: unknown; payload?: unknown };
    try {
      frame = JSON.parse(message.data);
    } catch {
      return;
    }
    if (typeof frame.event !== 'string') return;
    for (const handler of handlers.get(frame.event) ?? []) handler(frame.payload);
  };
  streamOpen = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));
  return streamOpen;
}

/**
 * Calls `handler` with the payload of every host event named `event`. Resolves once the stream
 * is open, from when on no event is missed; the result removes the handler again.
 */
export async function listen(event: string, handler: Handler): Promise<() => void> {
  const own: Handler = (payload) => handler(payload);
  const set = handlers.get(event) ?? new Set<Handler>();
  handlers.set(event, set);
  set.add(own);
  await openStream();
  return () => {
    set.delete(own);
  };
}
