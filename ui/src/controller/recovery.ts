import type { RecoverableSession } from "../schemas";
import { uploadDirectory } from "./cloud";
import type { Page } from "./page";
import { refreshAll } from "./refresh";

async function resolveRecovered(
  page: Page,
  command: "preserve_recovered_capture" | "discard_recovered_capture",
  sessionId: string,
): Promise<void> {
  if (page.current().completedSessionIds.has(sessionId)) return;
  page.set({ captureError: null });
  await page.attempt(async () => {
    await page.call(command, { sessionId });
    if (command === "preserve_recovered_capture") {
      page.set((s) => ({ completedSessionIds: new Set([...s.completedSessionIds, sessionId]) }));
    }
    await refreshAll(page, true);
    page.set({ pendingDiscardId: null });
  });
}

export function recoveryActions(page: Page) {
  return {
    preserveRecovered: (sessionId: string): Promise<void> =>
      resolveRecovered(page, "preserve_recovered_capture", sessionId),

    // Discards on the second press of the same row; a finished recording is never discarded.
    pressDiscard: async (sessionId: string): Promise<void> => {
      const s = page.current();
      if (s.completedSessionIds.has(sessionId)) return;
      if (s.pendingDiscardId === sessionId) {
        await resolveRecovered(page, "discard_recovered_capture", sessionId);
      } else {
        page.set({ pendingDiscardId: sessionId });
      }
    },

    uploadRecovered: async (session: RecoverableSession): Promise<void> => {
      page.set({ captureError: null });
      const { sessionId, directory } = session;
      const preserved = await page.attempt(() => page.call("preserve_recovered_capture", { sessionId }));
      if (preserved) await uploadDirectory(page, directory);
    },
  };
}
