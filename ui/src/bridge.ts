/**
 * The page's only channel to the native side. The native side implements the other end from
 * this comment; keep the two in step.
 *
 * Commands (page → native)
 *   The page calls
 *     window.webkit.messageHandlers.velotra.postMessage(text)
 *   on the script-message handler "velotra", registered in the default script world with
 *   webkit_user_content_manager_register_script_message_handler_with_reply. `text` is always a
 *   string: the JSON text of
 *     {"name": <command name>, "args": <object of camelCase arguments>}
 *   ("args" is {} for a command without arguments). The native side answers the call exactly
 *   once, with webkit_script_message_reply_return_value and a JS string holding the JSON text of
 *     {"ok": true, "value": <the command's JSON result>}        on success
 *     {"ok": false, "error": <the command's JSON error value>}  on failure
 *   The error value is the command's error record (an object) or a JSON string (invalid
 *   argument, unknown command "Command NAME not found", the companion's refusal text).
 *   The page resolves invoke() with "value" and rejects it with "error", both as parsed JSON.
 *   webkit_script_message_reply_return_error_message is not used; if the native side does use
 *   it, or answers anything that is not such an envelope, invoke() rejects with an Error.
 *
 * Events (native → page)
 *   The native side calls the global function
 *     window.__velotraEvent(name, payload)
 *   through webkit_web_view_call_async_javascript_function with the fixed body
 *     window.__velotraEvent(name, payload)
 *   and the arguments dictionary (GVariant a{sv}) {"name": <string>, "payload": <string>}:
 *   `name` is the event name ("smart-capture-updated", "desktop://quit-blocked",
 *   "desktop-connection-updated", "companion-updated") and `payload` the JSON text of the
 *   event's payload. Nothing is built from text. The call returns undefined; the native side
 *   ignores its result and any error (before the page has loaded the function does not exist
 *   yet, and such an event is lost, as it would be without a listener).
 *   Subscribing is page-side only: the native side sends every event, the page keeps the
 *   listeners.
 */

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface Bridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Unlisten;
}

type MessageHandler = { postMessage(text: string): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __velotraEvent?: (name: string, payload: string) => void;
  }
}

const HANDLER = "velotra";
const listeners = new Map<string, Set<EventHandler>>();

function deliver(name: string, payload: string): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  let value: unknown;
  try {
    value = JSON.parse(payload);
  } catch {
    // Left as text so the listener's schema refuses it and the page shows why.
    value = payload;
  }
  for (const handler of [...handlers]) handler(value);
}

function install(): void {
  if (typeof window !== "undefined") window.__velotraEvent = deliver;
}
install();

export async function invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.[HANDLER];
  if (!handler) throw new Error("native bridge is not available");
  const reply = await handler.postMessage(JSON.stringify({ name, args }));
  let envelope: unknown;
  try {
    envelope = typeof reply === "string" ? JSON.parse(reply) : undefined;
  } catch {
    envelope = undefined;
  }
  if (typeof envelope === "object" && envelope !== null && "ok" in envelope) {
    const e = envelope as { ok: unknown; value?: unknown; error?: unknown };
    if (e.ok === true) return e.value ?? null;
    if (e.ok === false) throw e.error ?? null;
  }
  throw new Error(`malformed reply to ${name}`);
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
