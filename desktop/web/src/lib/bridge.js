// The page side of the shell's bridge. Commands go to the script message
// handler "quorvel" as JSON text and come back as a JSON reply; events arrive
// through window.__quorvelEmit(name, payload), which the shell calls with real
// arguments.

export function messageHandlerOf(win) {
  return win?.webkit?.messageHandlers?.quorvel ?? null;
}

export function insideShell(win = globalThis.window) {
  return messageHandlerOf(win) !== null;
}

// Thrown values keep the two failure shapes of the reply: a command's
// {code, message} object, or the shell's own plain text. A reply outside the
// contract is an Error, whose text is for the console only.
function readReply(reply) {
  let parsed = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw new Error(`unreadable reply from the shell: ${reply}`);
    }
  }
  if (parsed === null || typeof parsed !== 'object' || typeof parsed.ok !== 'boolean') {
    throw new Error(`reply from the shell outside the contract: ${String(reply)}`);
  }
  if (parsed.ok) return parsed.value ?? null;
  throw parsed.error;
}

export async function invoke(win, cmd, args) {
  const handler = messageHandlerOf(win);
  const reply = await handler.postMessage(JSON.stringify({ op: 'invoke', cmd, args }));
  return readReply(reply);
}

// One emitter per window, shared by every listener of the page.
function emitterOf(win) {
  if (!win.__quorvelListeners) {
    const listeners = new Map();
    win.__quorvelListeners = listeners;
    win.__quorvelEmit = (name, payload) => {
      const handlers = listeners.get(name);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    };
  }
  return win.__quorvelListeners;
}

// Resolves with the function that stops this one listener.
export async function listen(win, name, handler) {
  const listeners = emitterOf(win);
  if (!listeners.has(name)) listeners.set(name, new Set());
  const entry = (payload) => handler(payload);
  listeners.get(name).add(entry);
  return () => {
    listeners.get(name)?.delete(entry);
  };
}
