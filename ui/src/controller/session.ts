import type { CommandName } from "../commands";
import type { SmartCaptureSnapshot } from "../schemas";
import { storeCompanion } from "./companion";
import type { Page } from "./page";
import { refreshAll, refreshRecoverable } from "./refresh";

export type SessionCommand = "start_smart_capture" | "pause_smart_capture" | "resume_smart_capture" | "create_manual_step";

const DEVICE_FORM = {
  start_smart_capture: "start_device_capture",
  pause_smart_capture: "pause_device_capture",
  resume_smart_capture: "resume_device_capture",
  create_manual_step: "create_manual_device_step",
} as const satisfies Record<SessionCommand, CommandName>;

/**
 * A snapshot event: its target kind decides the command family, and only a lastError replaces
 * the error shown.
 */
export function showSnapshot(page: Page, snapshot: SmartCaptureSnapshot): void {
  page.set({
    captureSnapshot: snapshot,
    commandFamily: snapshot.targetKind === "emulator" ? "device" : "screen",
    ...(snapshot.lastError ? { captureError: snapshot.lastError } : {}),
  });
}

export function sessionActions(page: Page) {
  return {
    // The companion follows desktop sessions only.
    sessionCommand: async (name: SessionCommand): Promise<void> => {
      page.set({ captureError: null });
      const device = page.current().commandFamily === "device";
      await page.attempt(async () => {
        page.set({ captureSnapshot: await page.call(device ? DEVICE_FORM[name] : name) });
        if (!device) await storeCompanion(page);
        await refreshAll(page, true);
      });
    },

    finalize: async (): Promise<void> => {
      page.set({ captureError: null });
      const device = page.current().commandFamily === "device";
      const finalized = await page.attempt(async () => {
        page.set({ captureSnapshot: await page.call(device ? "finalize_device_capture" : "finalize_smart_capture") });
        if (!device) await storeCompanion(page);
      });
      // Only the list: a full refresh would replace the completed card, the native side holds
      // no session after finalize.
      if (finalized) await refreshRecoverable(page);
    },

    revealLastScene: async (): Promise<void> => {
      const path = page.current().captureSnapshot?.lastAssetPath;
      if (!path) return;
      page.set({ captureError: null });
      await page.attempt(() => page.call("reveal_capture", { path }));
    },

    newRecording: async (): Promise<void> => {
      page.set({ captureSnapshot: null, commandFamily: null, pagePhase: "idle" });
      await refreshRecoverable(page);
    },
  };
}
