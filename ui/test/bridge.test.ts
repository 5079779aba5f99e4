import { beforeAll, describe, expect, it, vi } from "vitest";

// The contract the native side implements: one JSON text {id, name, args} per command; answers
// (one JSON envelope each, by call id) and events ((name, JSON text) with id 0) through one
// global function, several per call.
type Bridge = typeof import("../src/bridge");
type Receive = (ids: unknown[], names: unknown[], payloads: unknown[]) => void;
let bridge: Bridge;
let receive: Receive;
const posted: string[] = [];
// The native side's answer to a posted text; `held` keeps it for the test to deliver.
const held = Symbol("held");
let answer: (text: string) => unknown = () => undefined;

const idOf = (text: string) => (JSON.parse(text) as { id: number }).id;
const settle = () => new Promise((resolve) => setTimeout(resolve, 10));

beforeAll(async () => {
  const page: Record<string, unknown> = {
    webkit: {
      messageHandlers: {
        velotra: {
          postMessage: (text: string) => {
            posted.push(text);
            const reply = answer(text);
            if (reply !== held) setTimeout(() => receive([idOf(text)], [""], [reply]), 0);
          },
        },
      },
    },
  };
  vi.stubGlobal("window", page);
  bridge = await import("../src/bridge");
  receive = page.__velotraReceive as Receive;
});

describe("commands", () => {
  it("posts the JSON text of {id, name, args}, the id first and new per call, args {} when there are none", async () => {
    answer = () => '{"ok":true,"value":null}';
    await bridge.invoke("capture_support");
    await bridge.invoke("reveal_capture", { path: "/tmp/a b.png" });
    const [a, b] = posted.slice(-2);
    expect(a).toMatch(/^\{"id":\d+,/);
    expect(JSON.parse(a)).toEqual({ id: idOf(a), name: "capture_support", args: {} });
    expect(JSON.parse(b)).toEqual({ id: idOf(a) + 1, name: "reveal_capture", args: { path: "/tmp/a b.png" } });
  });

  it.each<[string, string, "resolves" | "rejects", unknown]>([
    ["a record", '{"ok":true,"value":{"status":"ready"}}', "resolves", { status: "ready" }],
    ["null", '{"ok":true,"value":null}', "resolves", null],
    ["an error record", '{"ok":false,"error":{"code":"invalid_state","message":"m","recovery":"retry"}}', "rejects",
      { code: "invalid_state", message: "m", recovery: "retry" }],
    ["a plain-text error", '{"ok":false,"error":"Command nope not found"}', "rejects", "Command nope not found"],
  ])("answers with %s", async (_name, reply, outcome, value) => {
    answer = () => reply;
    if (outcome === "resolves") await expect(bridge.invoke("x")).resolves.toEqual(value);
    else await expect(bridge.invoke("x")).rejects.toEqual(value);
  });

  it.each([[undefined], ["not json"], ['{"value":1}'], [{ ok: true, value: 1 }]])(
    "rejects with an Error on a reply that is no envelope text: %o",
    async (reply) => {
      answer = () => reply;
      await expect(bridge.invoke("capture_support")).rejects.toThrow("malformed reply to capture_support");
    },
  );

  it("settles each call by its id, once: answers out of order, repeated or for no call change nothing else", async () => {
    answer = () => held;
    const first = bridge.invoke("first");
    const second = bridge.invoke("second");
    const [a, b] = posted.slice(-2).map(idOf);
    receive([b, 987654, a, b], ["", "", "", ""],
      ['{"ok":true,"value":"b"}', '{"ok":true,"value":"none"}', '{"ok":false,"error":"a"}', '{"ok":true,"value":"again"}']);
    await expect(second).resolves.toBe("b");
    await expect(first).rejects.toBe("a");
  });
});

describe("events", () => {
  it("delivers the parsed payload to the listeners of that name until they unlisten", async () => {
    const seen: unknown[] = [];
    const unlisten = bridge.listen("desktop://quit-blocked", (p) => seen.push(p));
    bridge.listen("companion-updated", () => seen.push("wrong event"));
    receive([0, 0], ["desktop://quit-blocked", "desktop://quit-blocked"], ['{"status":"recording"}', "{broken"]);
    await settle();
    unlisten();
    receive([0], ["desktop://quit-blocked"], ['{"status":"paused"}']);
    await settle();
    expect(seen).toEqual([{ status: "recording" }, "{broken"]);
  });

  it("keeps the order of one call's items, and what awaited an answer runs before the items after it", async () => {
    answer = () => held;
    const order: string[] = [];
    bridge.listen("smart-capture-updated", (p) => order.push(`event ${(p as { n: number }).n}`));
    const call = bridge.invoke("start_device_capture").then((v) => order.push(`answer ${v as string}`));
    const id = idOf(posted[posted.length - 1]);
    receive([0, id, 0, 0], ["smart-capture-updated", "", "smart-capture-updated", "smart-capture-updated"],
      ['{"n":1}', '{"ok":true,"value":"started"}', '{"n":2}', '{"n":3}']);
    await call;
    await settle();
    expect(order).toEqual(["event 1", "answer started", "event 2", "event 3"]);
  });
});
