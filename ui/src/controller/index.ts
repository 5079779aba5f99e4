import type { Bridge } from "../bridge";
import { cloudActions } from "./cloud";
import { companionActions } from "./companion";
import { Page, type FrameScheduler } from "./page";
import { permissionActions } from "./permissions";
import { quitActions } from "./quit";
import { recoveryActions } from "./recovery";
import { refreshActions } from "./refresh";
import { sessionActions } from "./session";
import { mount, type PageEnvironment } from "./startup";
import { targetActions } from "./targets";

export { GUIDE_POLL_MS } from "./permissions";
export { QUIT_NOTICE_MS, isQuitShortcut, type KeyLike } from "./quit";
export type { SessionCommand } from "./session";
export type { FrameScheduler } from "./page";
export type { PageEnvironment } from "./startup";
export * from "./state";

/** The page's state and every action on it, by area; the top-level component renders it. */
export function createPageController(bridge: Bridge, frames?: FrameScheduler) {
  const page = new Page(bridge, frames);
  return {
    getState: page.getState,
    subscribe: page.subscribe,
    mount: (env: PageEnvironment): (() => void) => mount(page, env),
    ...refreshActions(page),
    ...quitActions(page),
    ...targetActions(page),
    ...sessionActions(page),
    ...cloudActions(page),
    ...recoveryActions(page),
    ...permissionActions(page),
    ...companionActions(page),
  };
}

export type PageController = ReturnType<typeof createPageController>;
