import type { Bridge, Unlisten } from "./bridge";
import { validate } from "./errors";
import { CompanionSnapshot, DesktopConnectionSnapshot, QuitBlocked, SmartCaptureSnapshot } from "./schemas";
import type { z } from "./zod";

/** Every event the page listens to, with the schema its payload must pass. */
export const EVENTS = {
  "smart-capture-updated": SmartCaptureSnapshot,
  "desktop://quit-blocked": QuitBlocked,
  "desktop-connection-updated": DesktopConnectionSnapshot,
  "companion-updated": CompanionSnapshot,
} satisfies Record<string, z.ZodMiniType>;

export type EventName = keyof typeof EVENTS;

/**
 * Events whose payload is the whole state of what they report: a newer one makes every older
 * one moot, so the page applies only the latest that arrived before a frame.
 */
export const LATEST_ONLY: ReadonlySet<EventName> = new Set<EventName>(["smart-capture-updated", "companion-updated"]);
export type EventPayload<E extends EventName> = z.output<(typeof EVENTS)[E]>;

/** Hands `handle` each payload of `event` that passes its schema; `refuse` gets what failed. */
export function listenTo<E extends EventName>(
  bridge: Bridge,
  event: E,
  handle: (payload: EventPayload<E>) => void,
  refuse: (error: unknown) => void,
): Unlisten {
  return bridge.listen(event, (payload) => {
    try {
      handle(validate(EVENTS[event] as z.ZodMiniType, payload) as EventPayload<E>);
    } catch (e) {
      refuse(e);
    }
  });
}
