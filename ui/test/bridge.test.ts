import { beforeAll, describe, expect, it, vi } from "vitest";

// The contract the native side implements: one JSON text per command, one JSON envelope per
// answer, events as (name, JSON text) through a global function.
type Bridge = typeof import("../src/bridge");
let bridge: Bridge;
const posted: string[] = [];
let answer: (text: string) => unknown = () => undefined;

beforeAll(async () => {
  vi.stubGlobal("window", {
    webkit: {
      messageHandlers: {
        velotra: {
          postMessage: async (text: string) => {
            posted.push(text);
            return answer(text);
          },
        },
      },
    },
  });
  bridge = await import("../src/bridge");
});

describe("commands", () => {
  it("posts the JSON text of {name, args}, args {} when there are none", async () => {
    answer = () => '{"ok":true,"value":null}';
    await bridge.invoke("capture_support");
    await bridge.invoke("reveal_capture", { path: "/tmp/a b.png" });
    expect(posted.slice(-2)).toEqual([
      '{"name":"capture_support","args":{}}',
      '{"name":"reveal_capture","args":{"path":"/tmp/a b.png"}}',
    ]);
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
});

describe("events", () => {
  it("delivers the parsed payload to the listeners of that name until they unlisten", () => {
    const deliver = (window as unknown as { __velotraEvent: (n: string, p: string) => void }).__velotraEvent;
    const seen: unknown[] = [];
    const unlisten = bridge.listen("desktop://quit-blocked", (p) => seen.push(p));
    bridge.listen("companion-updated", () => seen.push("wrong event"));
    deliver("desktop://quit-blocked", '{"status":"recording"}');
    deliver("desktop://quit-blocked", "{broken");
    unlisten();
    deliver("desktop://quit-blocked", '{"status":"paused"}');
    expect(seen).toEqual([{ status: "recording" }, "{broken"]);
  });
});
