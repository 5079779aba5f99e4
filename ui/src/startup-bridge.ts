import { nativeBridge } from "./bridge";
import { FIRST_REFRESH, startEarly } from "./early";

/**
 * The page's bridge, its first refresh already asked for when this module is evaluated: before
 * the rest of the script runs and the page is drawn. A document without its root shows nothing
 * and asks for nothing.
 */
export const startupBridge =
  typeof document !== "undefined" && document.getElementById("root") ? startEarly(nativeBridge, FIRST_REFRESH) : nativeBridge;
