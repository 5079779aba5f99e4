import { describe, expect, it } from "vitest";
import { FIRST_REFRESH, startEarly } from "../src/early";
import { support } from "./fixtures";
import { createPageController } from "../src/controller";
import { environment, FakeBridge, Frames, mounted, rejection, settle } from "./fake-bridge";

describe("the first refresh asked for early", () => {
  it("is what the page's first refresh sends, and the page then sends what it did, once each, in the same order", async () => {
    const plain = await mounted();
    expect(plain.bridge.names().slice(0, FIRST_REFRESH.length)).toEqual([...FIRST_REFRESH]);

    const native = new FakeBridge();
    const early = startEarly(native, FIRST_REFRESH);
    expect(native.calls).toEqual(FIRST_REFRESH.map((name) => ({ name, args: {} })));
    const controller = createPageController(early, new Frames().schedule);
    controller.mount(environment());
    await settle();
    expect(native.names()).toEqual(plain.bridge.names());
    // The page drew from the early answers: what it shows is what the plain page shows.
    expect(controller.getState()).toEqual(plain.controller.getState());
  });

  it("hands each early answer to one call without arguments; calls with arguments and later ones go through", async () => {
    const native = new FakeBridge().reply("recoverable_sessions", (args: Record<string, unknown>) => ["fresh", args]);
    native.reply("capture_support", () => support({ supported: false }));
    const early = startEarly(native, ["capture_support", "recoverable_sessions"]);
    native.reply("capture_support", support());
    expect(await early.invoke("capture_support")).toEqual(support({ supported: false }));
    expect(await early.invoke("capture_support")).toEqual(support());
    expect(await early.invoke("recoverable_sessions", { x: 1 })).toEqual(["fresh", { x: 1 }]);
    expect(await early.invoke("recoverable_sessions", {})).toEqual(["fresh", {}]);
    expect(native.names()).toEqual(["capture_support", "recoverable_sessions", "capture_support", "recoverable_sessions"]);
  });

  it("keeps a rejection for its taker, unreported until then", async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    process.on("unhandledRejection", onUnhandled);
    try {
      const native = new FakeBridge().reply("capture_support", rejection({ code: "capture_failed" }));
      const early = startEarly(native, ["capture_support"]);
      await settle();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(unhandled).toEqual([]);
      await expect(early.invoke("capture_support")).rejects.toEqual({ code: "capture_failed" });
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
  });
});
