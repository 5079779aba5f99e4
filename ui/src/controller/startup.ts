import type { Unlisten } from "../bridge";
import { loadCompanion, showCompanion } from "./companion";
import { loadConnection, showConnection } from "./cloud";
import { inCloudBox, type Page } from "./page";
import { handleKeyDown, showQuitBlocked, type KeyLike } from "./quit";
import { refreshAll } from "./refresh";
import { showSnapshot } from "./session";

export interface PageEnvironment {
  window: Pick<EventTarget, "addEventListener" | "removeEventListener">;
  document: Pick<EventTarget, "addEventListener" | "removeEventListener"> & { visibilityState: string };
}

/** Reads everything, listens to the native side and the window; the result undoes it. */
export function mount(page: Page, env: PageEnvironment): () => void {
  page.start();
  const unlisten: Unlisten[] = [];
  void refreshAll(page);
  unlisten.push(page.listen("smart-capture-updated", (s) => showSnapshot(page, s)));
  unlisten.push(page.listen("desktop://quit-blocked", () => showQuitBlocked(page)));
  // Capture phase: the quit key is the page's before any control sees it.
  const onKey = (e: Event) => handleKeyDown(page, e as unknown as KeyLike);
  const onVisibility = () => {
    if (env.document.visibilityState === "visible") void refreshAll(page, true);
  };
  const onFocus = () => void refreshAll(page, true);
  env.window.addEventListener("keydown", onKey, true);
  env.document.addEventListener("visibilitychange", onVisibility);
  env.window.addEventListener("focus", onFocus);
  void loadConnection(page);
  unlisten.push(page.listen("desktop-connection-updated", (c) => showConnection(page, c), inCloudBox));
  void loadCompanion(page);
  unlisten.push(page.listen("companion-updated", (c) => showCompanion(page, c)));
  return () => {
    for (const u of unlisten) u();
    env.window.removeEventListener("keydown", onKey, true);
    env.document.removeEventListener("visibilitychange", onVisibility);
    env.window.removeEventListener("focus", onFocus);
    page.stop();
  };
}
