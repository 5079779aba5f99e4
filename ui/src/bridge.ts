/**
 * The page's only channel to the native side. The native side implements the other end from
 * this comment; keep the two in step.
 *
 * Commands (page → native)
 *   The page calls
 *     window.webkit.messageHandlers.velotra.postMessage(text)
 *   on the script-message handler "velotra", registered in the default script world with
 *   webkit_user_content_manager_register_script_message_handler (no reply). `text` is always
 *   a string: the JSON text of
 *     {"id": <call id>, "name": <command name>, "args": <object of camelCase arguments>}
 *   with "id" first, a positive integer the page chose, unique among its open calls ("args" is
 *   {} for a command without arguments). The native side reads the id from the start of the
 *   text, so that it can answer a message it refuses unread (too large, malformed); a message
 *   that does not start with {"id":N is dropped unanswered.
 *
 * Answers and events (native → page)
 *   The native side calls the global function
 *     window.__velotraReceive(ids, names, payloads)
 *   through webkit_web_view_call_async_javascript_function with a fixed body and the arguments
 *   dictionary (GVariant a{sv}) {"count": <number>, "ids", "names", "payloads"}, the last three
 *   each a dictionary by index "0".."count-1" (WebKit passes no arrays) that the body turns
 *   into arrays. It asks for no result. Item i is
 *     an answer when ids[i] is a call id: payloads[i] is the JSON text of
 *       {"ok": true, "value": <the command's JSON result>}        on success
 *       {"ok": false, "error": <the command's JSON error value>}  on failure
 *     an event when ids[i] is 0: names[i] is the event name ("smart-capture-updated",
 *       "desktop://quit-blocked", "desktop-connection-updated", "companion-updated") and
 *       payloads[i] the JSON text of its payload.
 *   Items come in the order the native side made them; several that queued up come in one
 *   call. A "smart-capture-updated" or "companion-updated" event (a whole snapshot) that has
 *   not been handed over yet is dropped when a newer one of its name is made; the newer one
 *   keeps its own place in the order, so a call carries at most one of each. Each call is answered exactly once. The error value is the command's error record
 *   (an object) or a JSON string (invalid argument, unknown command "Command NAME not found",
 *   the companion's refusal text). The page resolves invoke() with "value" and rejects it with
 *   "error", both as parsed JSON; an answer that is no such envelope rejects it with an Error.
 *   Before the page has loaded the function does not exist yet, and what comes then is lost,
 *   as an event is without a listener. Nothing is built from text.
 *   Subscribing is page-side only: the native side sends every event, the page keeps the
 *   listeners.
 */

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

type MessageHandler = { postMessage(text: string): unknown };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __velotraReceive?: (ids: unknown[], names: unknown[], payloads: unknown[]) => void;
  }
}

const HANDLER = "velotra";
const listeners = new Map<string, Set<EventHandler>>();

type Call = { name: string; resolve: (value: unknown) => void; reject: (error: unknown) => void };
const calls = new Map<number, Call>();
let lastId = 0;

function deliver(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  let value: unknown;
  try {
    value = typeof payload === "string" ? JSON.parse(payload) : payload;
  } catch {
    // Left as text so the listener's schema refuses it and the page shows why.
    value = payload;
  }
  for (const handler of [...handlers]) handler(value);
}

function answer(id: number, reply: unknown): void {
  const call = calls.get(id);
  if (!call) return;
  calls.delete(id);
  let envelope: unknown;
  try {
    envelope = typeof reply === "string" ? JSON.parse(reply) : undefined;
  } catch {
    envelope = undefined;
  }
  if (typeof envelope === "object" && envelope !== null && "ok" in envelope) {
    const e = envelope as { ok: unknown; value?: unknown; error?: unknown };
    if (e.ok === true) return call.resolve(e.value ?? null);
    if (e.ok === false) return call.reject(e.error ?? null);
  }
  call.reject(new Error(`malformed reply to ${call.name}`));
}

// What has arrived and is not delivered yet, in order.
const inbox: [unknown, unknown, unknown][] = [];
let pumping = false;

const nextTask: (run: () => void) => void = (() => {
  if (typeof MessageChannel === "undefined") return (run: () => void) => void setTimeout(run, 0);
  const channel = new MessageChannel();
  const queued: (() => void)[] = [];
  channel.port1.onmessage = () => queued.shift()?.();
  return (run: () => void) => {
    queued.push(run);
    channel.port2.postMessage(null);
  };
})();

// Events are delivered one after the other; after an answer the rest waits for a task of its
// own, so that whatever awaited the answer runs before the next item, as it did when each item
// came in a call of its own. A listener that throws loses nothing that follows.
function pump(): void {
  pumping = false;
  while (inbox.length > 0) {
    const [id, name, payload] = inbox.shift()!;
    try {
      if (id === 0) {
        deliver(String(name), payload);
      } else if (typeof id === "number") {
        answer(id, payload);
        if (inbox.length > 0) {
          pumping = true;
          nextTask(pump);
        }
        return;
      }
    } catch (error) {
      setTimeout(() => {
        throw error;
      }, 0);
    }
  }
}

function receive(ids: unknown[], names: unknown[], payloads: unknown[]): void {
  if (!Array.isArray(ids) || !Array.isArray(names) || !Array.isArray(payloads)) return;
  for (let i = 0; i < ids.length; i++) inbox.push([ids[i], names[i], payloads[i]]);
  if (!pumping) pump();
}

function install(): void {
  if (typeof window !== "undefined") window.__velotraReceive = receive;
}
install();

export function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler) return Promise.reject(new Error("native bridge is not available"));
  const id = ++lastId;
  return new Promise((resolve, reject) => {
    calls.set(id, { name, resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ id, name, args }));
    } catch (error) {
      calls.delete(id);
      reject(error);
    }
  });
}

export function listen(event: string, handler: EventHandler): Unlisten {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}

export const nativeBridge: Bridge = { invoke, listen };
