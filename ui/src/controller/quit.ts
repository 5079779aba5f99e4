import type { Page } from "./page";

export const QUIT_NOTICE_MS = 6000;

const QUIT_BLOCKING = new Set(["recording", "paused", "finalizing"]);

export type KeyLike = {
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  key: string;
  preventDefault(): void;
};

export function isQuitShortcut(e: KeyLike): boolean {
  return (
    e.metaKey && !e.altKey && !e.ctrlKey && !e.shiftKey && typeof e.key === "string" && e.key.toLowerCase() === "q"
  );
}

export function showQuitBlocked(page: Page): void {
  page.set({ quitNoticeOpen: true });
}

export function handleKeyDown(page: Page, e: KeyLike): void {
  if (!isQuitShortcut(e)) return;
  e.preventDefault();
  const status = page.current().captureSnapshot?.status;
  if (status !== undefined && QUIT_BLOCKING.has(status)) {
    showQuitBlocked(page);
    return;
  }
  void quit(page);
}

async function quit(page: Page): Promise<void> {
  page.set({ captureError: null });
  await page.attempt(() => page.call("quit_desktop_app"));
}

export function quitActions(page: Page) {
  // A repeated refusal while the notice shows does not extend it.
  page.keepWhile(
    (s) => s.quitNoticeOpen,
    () => {
      const timer = setTimeout(() => page.set({ quitNoticeOpen: false }), QUIT_NOTICE_MS);
      return () => clearTimeout(timer);
    },
  );
  return {
    handleKeyDown: (e: KeyLike): void => handleKeyDown(page, e),
    closeQuitNotice: (): void => page.set({ quitNoticeOpen: false }),
  };
}
