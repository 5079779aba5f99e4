import type { Bridge } from "./bridge";

/** The first refresh's commands, in the order it sends them (controller/refresh.ts). */
export const FIRST_REFRESH = [
  "capture_support",
  "smart_capture_snapshot",
  "device_capture_snapshot",
  "recoverable_sessions",
] as const;

/**
 * Sends `names` (without arguments) now and hands each answer, once, to the first call of
 * that name without arguments; every other call goes to `bridge` as it comes. The page's first
 * refresh is asked for while the rest of the page is still being drawn, and the native side
 * sees the same commands in the same order.
 */
export function startEarly(bridge: Bridge, names: readonly string[]): Bridge {
  const early = new Map<string, Promise<unknown>>();
  for (const name of names) {
    const reply = bridge.invoke(name, {});
    // Whoever takes it handles a rejection; until then it is not an unhandled one.
    reply.catch(() => undefined);
    early.set(name, reply);
  }
  return {
    invoke(name, args = {}) {
      const reply = early.get(name);
      if (reply && Object.keys(args).length === 0) {
        early.delete(name);
        return reply;
      }
      return bridge.invoke(name, args);
    },
    listen: (event, handler) => bridge.listen(event, handler),
  };
}
