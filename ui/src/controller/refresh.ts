import { readReply } from "../commands";
import { inCaptureBox, type Page } from "./page";

/** Reads support, both sessions and the recovery list; a quiet refresh keeps the phase. */
export async function refreshAll(page: Page, quiet = false): Promise<void> {
  page.set(quiet ? { captureError: null } : { pagePhase: "checking", captureError: null });
  await page.attempt(
    async () => {
      const [support, smart, device, sessions] = await Promise.all([
        page.send("capture_support"),
        page.send("smart_capture_snapshot"),
        page.send("device_capture_snapshot"),
        page.send("recoverable_sessions"),
      ]);
      // Checked in turn: what passed before a failing check stays stored.
      page.set({ captureSupport: readReply("capture_support", support) });
      const desktopSnapshot = readReply("smart_capture_snapshot", smart);
      const deviceSnapshot = readReply("device_capture_snapshot", device);
      page.set((s) => ({
        captureSnapshot: deviceSnapshot ?? desktopSnapshot ?? null,
        commandFamily: deviceSnapshot ? "device" : desktopSnapshot ? "screen" : s.commandFamily,
      }));
      page.set({ recoverableList: readReply("recoverable_sessions", sessions) });
      if (!quiet) page.set({ pagePhase: "idle" });
    },
    (e) => ({ ...inCaptureBox(e), ...(quiet ? {} : { pagePhase: "error" as const }) }),
  );
}

export async function refreshRecoverable(page: Page): Promise<void> {
  await page.attempt(async () => page.set({ recoverableList: await page.call("recoverable_sessions") }));
}

export function refreshActions(page: Page) {
  return {
    refreshAll: (quiet = false): Promise<void> => refreshAll(page, quiet),
  };
}
