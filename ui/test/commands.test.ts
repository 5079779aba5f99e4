import { describe, expect, it } from "vitest";
import { COMMANDS, type CommandName } from "../src/commands";
import type { PageController } from "../src/controller";
import { EVENTS } from "../src/events";
import { buildUploadRequest } from "../src/manifest";
import { FakeBridge, KeyEvent, mounted, settle } from "./fake-bridge";
import { SESSION_ID, companion, connection, manifest, recoverable, snapshot, support, uploadSnapshot } from "./fixtures";

type Mounted = Awaited<ReturnType<typeof mounted>>;

type Case = {
  name: CommandName;
  /** What the native side answers, as the real one would. */
  reply: unknown;
  arrange?: (bridge: FakeBridge) => void;
  act: (m: Mounted) => unknown;
  /** The arguments every call of the command carries in this case. */
  args: Record<string, unknown>;
  note?: string;
};

const recording = snapshot({ status: "recording" });
const device = snapshot({ targetKind: "emulator", status: "recording" });
const completed = snapshot({ status: "completed" });
const pixel = { id: "emulator-5554", name: "Pixel", platform: "android", connection: "emulator", available: true } as const;

const quiet = ({ controller }: Mounted) => controller.refreshAll(true);
const session = (name: Parameters<PageController["sessionCommand"]>[0]) => ({ controller }: Mounted) =>
  controller.sessionCommand(name);
const holding = (s: unknown) => (b: FakeBridge) => void b.reply("smart_capture_snapshot", s);
const holdingDevice = (b: FakeBridge) => void b.reply("device_capture_snapshot", device);
const uploading = (b: FakeBridge) =>
  void b
    .reply("smart_capture_snapshot", completed)
    .reply("read_capture_manifest", manifest())
    .reply("upload_capture_to_cloud", uploadSnapshot())
    .reply("open_marqen_url", null);

const cases: Case[] = [
  { name: "capture_support", reply: support(), act: quiet, args: {} },
  { name: "smart_capture_snapshot", reply: null, act: quiet, args: {}, note: "no session" },
  { name: "smart_capture_snapshot", reply: recording, act: quiet, args: {} },
  { name: "device_capture_snapshot", reply: null, act: quiet, args: {}, note: "no session" },
  { name: "device_capture_snapshot", reply: device, act: quiet, args: {} },
  { name: "recoverable_sessions", reply: [recoverable()], act: quiet, args: {} },
  { name: "desktop_connection_snapshot", reply: connection(), act: () => {}, args: {} },
  { name: "companion_snapshot", reply: companion(), act: () => {}, args: {} },
  {
    name: "quit_desktop_app",
    reply: null,
    act: async ({ env }) => {
      env.window.dispatchEvent(new KeyEvent({ metaKey: true, key: "q" }));
      await settle();
    },
    args: {},
  },
  {
    name: "select_smart_capture_target",
    reply: snapshot(),
    act: ({ controller }) => controller.selectScreenTarget("display"),
    args: { target: "display" },
  },
  {
    name: "select_mirrored_device_target",
    reply: snapshot({ targetKind: "mirrored-device" }),
    act: ({ controller }) => controller.selectMirroredTarget("ios"),
    args: { platform: "ios" },
  },
  {
    name: "device_inventory",
    reply: { devices: [pixel], adbPath: "/usr/bin/adb", adbError: null },
    act: ({ controller }) => controller.loadInventory(),
    args: { customAdbPath: null },
    note: "blank path",
  },
  {
    name: "device_inventory",
    reply: { devices: [], adbPath: null, adbError: "adb not found" },
    act: ({ controller }) => {
      controller.setAdbPathText(" /opt/adb ");
      return controller.loadInventory();
    },
    args: { customAdbPath: "/opt/adb" },
  },
  {
    name: "select_device_capture_target",
    reply: snapshot({ targetKind: "emulator" }),
    act: ({ controller }) => controller.selectDevice(pixel),
    args: { target: { id: "emulator-5554", name: "Pixel", platform: "android", connection: "emulator" }, customAdbPath: null },
  },
  { name: "start_smart_capture", reply: recording, arrange: holding(snapshot()), act: session("start_smart_capture"), args: {} },
  { name: "pause_smart_capture", reply: snapshot({ status: "paused" }), arrange: holding(recording), act: session("pause_smart_capture"), args: {} },
  { name: "resume_smart_capture", reply: recording, arrange: holding(snapshot({ status: "paused" })), act: session("resume_smart_capture"), args: {} },
  { name: "create_manual_step", reply: recording, arrange: holding(recording), act: session("create_manual_step"), args: {} },
  {
    name: "finalize_smart_capture",
    reply: completed,
    arrange: holding(recording),
    act: ({ controller }) => controller.finalize(),
    args: {},
  },
  { name: "start_device_capture", reply: device, arrange: holdingDevice, act: session("start_smart_capture"), args: {} },
  { name: "pause_device_capture", reply: device, arrange: holdingDevice, act: session("pause_smart_capture"), args: {} },
  { name: "resume_device_capture", reply: device, arrange: holdingDevice, act: session("resume_smart_capture"), args: {} },
  { name: "create_manual_device_step", reply: device, arrange: holdingDevice, act: session("create_manual_step"), args: {} },
  {
    name: "finalize_device_capture",
    reply: { ...device, status: "completed" },
    arrange: holdingDevice,
    act: ({ controller }) => controller.finalize(),
    args: {},
  },
  {
    name: "reveal_capture",
    reply: null,
    arrange: holding(completed),
    act: ({ controller }) => controller.revealLastScene(),
    args: { path: completed.lastAssetPath },
  },
  {
    name: "begin_desktop_connection",
    reply: connection({ status: "waiting-for-browser", prefix: null }),
    act: ({ controller }) => controller.beginAccountLink(),
    args: {},
  },
  {
    name: "read_capture_manifest",
    reply: manifest(),
    arrange: uploading,
    act: ({ controller }) => controller.uploadHeldCapture(),
    args: { directory: completed.directory },
  },
  {
    name: "upload_capture_to_cloud",
    reply: uploadSnapshot(),
    arrange: uploading,
    act: ({ controller }) => controller.uploadHeldCapture(),
    args: { directory: completed.directory, commands: buildUploadRequest(manifest(), null) },
  },
  {
    name: "upload_capture_to_cloud",
    reply: uploadSnapshot(),
    arrange: (b) => {
      uploading(b);
      b.reply("desktop_connection_snapshot", connection({ targetProjectId: "proj-9", expectedRevision: 0 }));
    },
    act: ({ controller }) => controller.uploadHeldCapture(),
    args: { directory: completed.directory, commands: buildUploadRequest(manifest(), { targetProjectId: "proj-9", expectedRevision: 0 }) },
    note: "import target",
  },
  {
    name: "open_marqen_url",
    reply: null,
    arrange: uploading,
    act: async ({ controller }) => {
      await controller.uploadHeldCapture();
      await controller.openWebEditor();
    },
    args: { url: uploadSnapshot().marqenUrl },
  },
  {
    name: "preserve_recovered_capture",
    reply: `${recoverable().directory}/recovered-partial.json`,
    arrange: (b) => void b.reply("recoverable_sessions", [recoverable()]),
    act: ({ controller }) => controller.preserveRecovered(recoverable().sessionId),
    args: { sessionId: recoverable().sessionId },
  },
  {
    name: "discard_recovered_capture",
    reply: null,
    arrange: (b) => void b.reply("recoverable_sessions", [recoverable({ sessionId: SESSION_ID })]),
    act: async ({ controller }) => {
      await controller.pressDiscard(SESSION_ID);
      await controller.pressDiscard(SESSION_ID);
    },
    args: { sessionId: SESSION_ID },
  },
  {
    name: "request_screen_recording_permission",
    reply: "not-granted",
    arrange: (b) => void b.reply("open_screen_recording_settings", null),
    act: ({ controller }) => controller.requestPermission("screen"),
    args: {},
  },
  {
    name: "open_screen_recording_settings",
    reply: null,
    arrange: (b) => void b.reply("request_screen_recording_permission", "not-granted"),
    act: ({ controller }) => controller.requestPermission("screen"),
    args: {},
  },
  {
    name: "request_accessibility_permission",
    reply: true,
    act: ({ controller }) => controller.requestPermission("accessibility"),
    args: {},
  },
  {
    name: "prepare_input_monitoring_setup",
    reply: { appBundlePath: null, bundleAvailable: false, requestGranted: false },
    act: ({ controller }) => controller.guideOpenSettings(),
    args: {},
  },
  {
    name: "reset_companion_pairing",
    reply: companion({ paired: false }),
    act: ({ controller }) => controller.resetCompanionPairing(),
    args: {},
  },
];

describe("the command table against what the page sends", () => {
  it.each(cases.map((c) => [c.note ? `${c.name} (${c.note})` : c.name, c] as const))(
    "%s: the arguments sent and the native reply pass the table, and the page shows no error",
    async (_title, { name, reply, arrange, act, args }) => {
      const bridge = new FakeBridge();
      arrange?.(bridge);
      bridge.reply(name, reply);
      const m = await mounted(bridge);
      await act(m);
      await settle();

      const sent = bridge.calls.filter((c) => c.name === name);
      expect(sent.length).toBeGreaterThan(0);
      const schema = COMMANDS[name].args;
      for (const call of sent) {
        expect(call.args).toEqual(args);
        expect(schema.safeParse(call.args).error).toBeUndefined();
      }
      // The table names every key: one more, or one fewer, is not this command's arguments.
      expect(schema.safeParse({ ...args, unexpected: 1 }).success).toBe(false);
      for (const key of Object.keys(args)) {
        const { [key]: _dropped, ...rest } = args;
        expect(schema.safeParse(rest).success).toBe(false);
      }

      expect(COMMANDS[name].reply.safeParse(reply).error).toBeUndefined();
      expect(m.controller.getState().captureError).toBeNull();
      expect(m.controller.getState().cloudError).toBeNull();
    },
  );

  it("has a case for every command in the table", () => {
    expect(new Set(cases.map((c) => c.name))).toEqual(new Set(Object.keys(COMMANDS)));
  });
});

describe("the event table", () => {
  it.each<[keyof typeof EVENTS, unknown]>([
    ["smart-capture-updated", recording],
    ["desktop://quit-blocked", { status: "recording" }],
    ["desktop-connection-updated", connection()],
    ["companion-updated", companion({ recording: true, sessionId: SESSION_ID })],
  ])("%s: a native payload passes and the page shows no error", async (event, payload) => {
    const { bridge, controller } = await mounted();
    expect(EVENTS[event].safeParse(payload).error).toBeUndefined();
    bridge.emit(event, payload);
    expect(controller.getState().captureError).toBeNull();
    expect(controller.getState().cloudError).toBeNull();
  });

  it("is what the page listens to", async () => {
    const { bridge } = await mounted();
    expect(bridge.listening().sort()).toEqual(Object.keys(EVENTS).sort());
  });
});
