import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isQuitShortcut, visibleRecoverable, type PageController } from "../src/controller";
import { FakeBridge, KeyEvent, mounted, rejection, settle } from "./fake-bridge";
import { SESSION_ID, companion, connection, manifest, recoverable, snapshot, support, uploadSnapshot } from "./fixtures";

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

describe("start-up", () => {
  it("refreshes, reads the link and the companion, and listens to the four events", async () => {
    const { bridge, controller } = await mounted();
    expect(bridge.names()).toEqual([
      "capture_support",
      "smart_capture_snapshot",
      "device_capture_snapshot",
      "recoverable_sessions",
      "desktop_connection_snapshot",
      "companion_snapshot",
    ]);
    expect(bridge.listening().sort()).toEqual(
      ["companion-updated", "desktop-connection-updated", "desktop://quit-blocked", "smart-capture-updated"].sort(),
    );
    const s = controller.getState();
    expect(s.pagePhase).toBe("idle");
    expect(s.connectionSnapshot?.status).toBe("connected");
    expect(s.companionSnapshot?.paired).toBe(false);
  });

  it("puts a failed link read into the cloud box and a failed companion read into the capture box", async () => {
    const bridge = new FakeBridge()
      .reply("desktop_connection_snapshot", rejection({ code: "local_io_failed", message: "keychain", retryable: true }))
      .reply("companion_snapshot", companion({ sessionId: null }));
    const { controller } = await mounted(bridge);
    const s = controller.getState();
    expect(s.connectionSnapshot).toBeNull();
    expect(s.cloudError).toEqual({ code: "local_io_failed", message: "keychain", retryable: true });
    expect(s.captureError?.code).toBe("capture_failed");
    expect(s.captureError?.message).toMatch(/sessionId/);
  });

  it("keeps what a failing refresh stored before the failing check", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", snapshot())
      .reply("recoverable_sessions", [recoverable({ assetCount: -1 })]);
    const { controller } = await mounted(bridge);
    const s = controller.getState();
    expect(s.pagePhase).toBe("error");
    expect(s.captureSupport).not.toBeNull();
    expect(s.captureSnapshot?.sessionId).toBe(snapshot().sessionId);
    expect(s.recoverableList).toEqual([]);
    expect(s.captureError?.message).toMatch(/assetCount/);
  });

  it("removes every listener when unmounted", async () => {
    const { bridge, dispose } = await mounted();
    dispose();
    expect(bridge.listening()).toEqual([]);
  });

  it("runs a quiet refresh on focus and when the page becomes visible, clearing the capture error", async () => {
    const { bridge, controller, env, frames } = await mounted();
    bridge.emit("smart-capture-updated", snapshot({ lastError: { code: "disk_full", message: "꽉 참", recovery: "free_space" } }));
    frames.draw();
    expect(controller.getState().captureError?.code).toBe("disk_full");
    bridge.clear();
    env.window.dispatchEvent(new Event("focus"));
    await settle();
    expect(bridge.count("capture_support")).toBe(1);
    expect(controller.getState().captureError).toBeNull();
    expect(controller.getState().pagePhase).toBe("idle");
    env.document.visibilityState = "hidden";
    env.document.dispatchEvent(new Event("visibilitychange"));
    env.document.visibilityState = "visible";
    env.document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(bridge.count("capture_support")).toBe(2);
  });
});

describe("quit notice", () => {
  it("closes 6,000 ms after it opens", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop://quit-blocked", { status: "recording" });
    expect(controller.getState().quitNoticeOpen).toBe(true);
    await advance(5999);
    expect(controller.getState().quitNoticeOpen).toBe(true);
    await advance(1);
    expect(controller.getState().quitNoticeOpen).toBe(false);
  });

  it("is not extended by a second attempt while shown", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop://quit-blocked", { status: "recording" });
    await advance(4000);
    bridge.emit("desktop://quit-blocked", { status: "paused" });
    await advance(2000);
    expect(controller.getState().quitNoticeOpen).toBe(false);
  });

  it("starts a fresh timer after a close by hand", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop://quit-blocked", { status: "recording" });
    await advance(2000);
    controller.closeQuitNotice();
    await advance(1000);
    bridge.emit("desktop://quit-blocked", { status: "recording" });
    await advance(3500);
    expect(controller.getState().quitNoticeOpen).toBe(true);
    await advance(2500);
    expect(controller.getState().quitNoticeOpen).toBe(false);
  });

  it("refuses a payload without a known status, showing a capture error", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop://quit-blocked", { status: "Recording" });
    expect(controller.getState().quitNoticeOpen).toBe(false);
    expect(controller.getState().captureError?.code).toBe("capture_failed");
  });
});

describe("the quit key", () => {
  it.each([
    [{ metaKey: true, key: "q" }, true],
    [{ metaKey: true, key: "Q" }, true],
    [{ metaKey: true, shiftKey: true, key: "Q" }, false],
    [{ metaKey: true, altKey: true, key: "q" }, false],
    [{ metaKey: true, ctrlKey: true, key: "q" }, false],
    [{ ctrlKey: true, key: "q" }, false],
    [{ key: "q" }, false],
    [{ metaKey: true, key: "w" }, false],
  ])("%o is the quit shortcut: %s", (init, expected) => {
    expect(isQuitShortcut(new KeyEvent(init))).toBe(expected);
  });

  it.each(["recording", "paused", "finalizing"])("while %s shows the notice and calls nothing", async (status) => {
    const { bridge, controller, env } = await mounted(new FakeBridge().reply("smart_capture_snapshot", snapshot({ status })));
    bridge.clear();
    const event = new KeyEvent({ metaKey: true, key: "q" });
    env.window.dispatchEvent(event);
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(controller.getState().quitNoticeOpen).toBe(true);
    expect(bridge.calls).toEqual([]);
  });

  it.each([null, "ready", "completed", "failed"])("with status %s asks the app to quit", async (status) => {
    const bridge = new FakeBridge().reply("quit_desktop_app", null);
    if (status) bridge.reply("smart_capture_snapshot", snapshot({ status }));
    const { controller, env } = await mounted(bridge);
    env.window.dispatchEvent(new KeyEvent({ metaKey: true, key: "q" }));
    await settle();
    expect(bridge.count("quit_desktop_app")).toBe(1);
    expect(controller.getState().quitNoticeOpen).toBe(false);
  });

  it("reads the status held at the press, and shows a refused quit", async () => {
    const bridge = new FakeBridge().reply("quit_desktop_app", rejection("Command quit_desktop_app not found"));
    const { controller, env } = await mounted(bridge);
    bridge.emit("smart-capture-updated", snapshot({ status: "recording" }));
    env.window.dispatchEvent(new KeyEvent({ metaKey: true, key: "q" }));
    expect(bridge.count("quit_desktop_app")).toBe(0);
    bridge.emit("smart-capture-updated", snapshot({ status: "completed" }));
    env.window.dispatchEvent(new KeyEvent({ metaKey: true, key: "q" }));
    await settle();
    expect(bridge.count("quit_desktop_app")).toBe(1);
    expect(controller.getState().captureError).toEqual({
      code: "capture_failed",
      message: "Command quit_desktop_app not found",
      recovery: "retry",
    });
  });

  it("lets every other key through", async () => {
    const { env } = await mounted();
    const event = new KeyEvent({ metaKey: true, shiftKey: true, key: "q" });
    env.window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});

describe("input-monitoring guide polling", () => {
  it("asks every 1,500 ms until a reply reports the grant, and keeps the guide open", async () => {
    const bridge = new FakeBridge();
    const { controller } = await mounted(bridge);
    bridge.clear();
    controller.openGuide();
    await advance(1499);
    expect(bridge.count("capture_support")).toBe(0);
    await advance(1);
    expect(bridge.count("capture_support")).toBe(1);
    await advance(1500);
    expect(bridge.count("capture_support")).toBe(2);
    bridge.reply("capture_support", support({ inputMonitoringGranted: true }));
    await advance(1500);
    expect(bridge.count("capture_support")).toBe(3);
    expect(controller.getState().captureSupport?.inputMonitoringGranted).toBe(true);
    await advance(15000);
    expect(bridge.count("capture_support")).toBe(3);
    expect(controller.getState().guideOpen).toBe(true);
  });

  it("stops when the guide closes and waits a full period after it reopens", async () => {
    const bridge = new FakeBridge();
    const { controller } = await mounted(bridge);
    bridge.clear();
    controller.openGuide();
    await advance(1000);
    controller.closeGuide();
    await advance(5000);
    expect(bridge.count("capture_support")).toBe(0);
    controller.openGuide();
    await advance(1499);
    expect(bridge.count("capture_support")).toBe(0);
    await advance(1);
    expect(bridge.count("capture_support")).toBe(1);
  });

  it("is not delayed by other changes of the page", async () => {
    const bridge = new FakeBridge();
    const { controller } = await mounted(bridge);
    controller.openGuide();
    await advance(1000);
    bridge.emit("companion-updated", companion({ acceptedEvents: 1 }));
    controller.setAdbPathText("/opt/adb");
    bridge.clear();
    await advance(500);
    expect(bridge.count("capture_support")).toBe(1);
  });

  it("does not poll when input monitoring is already granted", async () => {
    const bridge = new FakeBridge().reply("capture_support", support({ inputMonitoringGranted: true }));
    const { controller } = await mounted(bridge);
    bridge.clear();
    controller.openGuide();
    await advance(6000);
    expect(bridge.count("capture_support")).toBe(0);
  });

  it("ignores failed and invalid poll replies", async () => {
    const bridge = new FakeBridge();
    const { controller } = await mounted(bridge);
    controller.openGuide();
    bridge.reply("capture_support", rejection({ code: "capture_failed", message: "x", recovery: "retry" }));
    await advance(1500);
    bridge.reply("capture_support", { supported: "yes" });
    await advance(1500);
    expect(controller.getState().captureError).toBeNull();
    expect(controller.getState().captureSupport?.supported).toBe(true);
  });

  it("stops polling on unmount", async () => {
    const bridge = new FakeBridge();
    const { controller, dispose } = await mounted(bridge);
    controller.openGuide();
    dispose();
    bridge.clear();
    await advance(6000);
    expect(bridge.calls).toEqual([]);
  });
});

describe("commandFamily", () => {
  const device = snapshot({ targetKind: "emulator", sessionId: "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d" });

  it("holds the device session when both exist and sends the device commands without a companion read", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", snapshot())
      .reply("device_capture_snapshot", device)
      .reply("start_device_capture", { ...device, status: "recording" });
    const { controller } = await mounted(bridge);
    expect(controller.getState().captureSnapshot?.targetKind).toBe("emulator");
    expect(controller.getState().commandFamily).toBe("device");
    bridge.clear();
    await controller.sessionCommand("start_smart_capture");
    expect(bridge.names().slice(0, 2)).toEqual(["start_device_capture", "capture_support"]);
    expect(bridge.count("companion_snapshot")).toBe(0);
  });

  it.each([
    ["pause_smart_capture", "pause_device_capture"],
    ["resume_smart_capture", "resume_device_capture"],
    ["create_manual_step", "create_manual_device_step"],
  ] as const)("renames %s to %s in device mode", async (screen, deviceName) => {
    const bridge = new FakeBridge().reply("device_capture_snapshot", device).reply(deviceName, device);
    const { controller } = await mounted(bridge);
    bridge.clear();
    await controller.sessionCommand(screen);
    expect(bridge.names()[0]).toBe(deviceName);
  });

  it("in screen mode follows a session command with a companion read and a quiet refresh", async () => {
    const recording = snapshot({ status: "recording" });
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", snapshot())
      .reply("start_smart_capture", recording)
      .reply("companion_snapshot", companion({ recording: true, sessionId: recording.sessionId }));
    const { controller } = await mounted(bridge);
    bridge.clear();
    await controller.sessionCommand("start_smart_capture");
    expect(bridge.names()).toEqual([
      "start_smart_capture",
      "companion_snapshot",
      "capture_support",
      "smart_capture_snapshot",
      "device_capture_snapshot",
      "recoverable_sessions",
    ]);
    expect(controller.getState().companionSnapshot?.recording).toBe(true);
  });

  it("keeps its value through a refresh that finds no session, and is cleared by a new recording", async () => {
    const bridge = new FakeBridge().reply("device_capture_snapshot", device);
    const { controller } = await mounted(bridge);
    bridge.reply("device_capture_snapshot", null);
    await controller.refreshAll(true);
    expect(controller.getState().captureSnapshot).toBeNull();
    expect(controller.getState().commandFamily).toBe("device");
    controller.newRecording();
    expect(controller.getState().commandFamily).toBeNull();
  });

  it("follows the target kind of each event", async () => {
    const { bridge, controller, frames } = await mounted();
    bridge.emit("smart-capture-updated", device);
    frames.draw();
    expect(controller.getState().commandFamily).toBe("device");
    bridge.emit("smart-capture-updated", snapshot({ targetKind: "mirrored-device" }));
    frames.draw();
    expect(controller.getState().commandFamily).toBe("screen");
  });

  it("finalizes a device session without a companion read, reading only the list; the reply stays held", async () => {
    const bridge = new FakeBridge()
      .reply("device_capture_snapshot", device)
      .reply("finalize_device_capture", { ...device, status: "completed" });
    const { controller } = await mounted(bridge);
    bridge.clear();
    await controller.finalize();
    await settle();
    expect(bridge.names()).toEqual(["finalize_device_capture", "recoverable_sessions"]);
    expect(controller.getState().captureSnapshot?.status).toBe("completed");
  });
});

describe("a flood of snapshot events", () => {
  it("draws the latest of each kind once a frame, checking only what it applies", async () => {
    const { bridge, controller, frames } = await mounted();
    let draws = 0;
    controller.subscribe(() => draws++);
    const before = frames.requested;
    // A payload that is superseded before its frame is never checked, so never shown.
    bridge.emit("companion-updated", companion({ acceptedEvents: -1 }));
    for (let i = 1; i <= 1000; i++) {
      bridge.emit("companion-updated", companion({ acceptedEvents: i }));
      bridge.emit("smart-capture-updated", snapshot({ status: "recording", stepCount: i }));
    }
    expect(draws).toBe(0);
    expect(controller.getState().companionSnapshot?.acceptedEvents).toBe(0);
    expect(frames.requested - before).toBe(1);
    frames.draw();
    expect(draws).toBeLessThanOrEqual(2);
    const s = controller.getState();
    expect(s.companionSnapshot?.acceptedEvents).toBe(1000);
    expect(s.captureSnapshot?.stepCount).toBe(1000);
    expect(s.captureError).toBeNull();
    expect(frames.waiting).toBe(0);
  });

  it("applies other events at once", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop://quit-blocked", { status: "recording" });
    bridge.emit("desktop-connection-updated", connection({ status: "failed", lastError: "거부됨" }));
    expect(controller.getState().quitNoticeOpen).toBe(true);
    expect(controller.getState().connectionSnapshot?.status).toBe("failed");
  });

  type Case = [string, (c: PageController, b: FakeBridge) => Promise<unknown>, string | null];
  it.each<Case>([
    // An event that arrived before an action is applied before the action's own change.
    ["a new recording started after the event", (c) => c.newRecording(), null],
    // A reply newer than the event sets the field; so does the event that arrives after it.
    [
      "a refresh answered after the event",
      (c, b) => (b.reply("smart_capture_snapshot", snapshot({ status: "paused" })), c.refreshAll(true)),
      "paused",
    ],
    [
      "an event that arrives after a refresh",
      async (c, b) => {
        b.reply("smart_capture_snapshot", snapshot({ status: "paused" }));
        await c.refreshAll(true);
        b.emit("smart-capture-updated", snapshot({ status: "completed" }));
      },
      "completed",
    ],
  ])("keeps the order of arrival: %s", async (_, act, status) => {
    const { bridge, controller, frames } = await mounted();
    bridge.emit("smart-capture-updated", snapshot({ status: "recording" }));
    await act(controller, bridge);
    await settle();
    frames.draw();
    expect(controller.getState().captureSnapshot?.status ?? null).toBe(status);
  });

  it("lets an action read the events that arrived before it", async () => {
    const bridge = new FakeBridge().reply("pause_device_capture", snapshot({ status: "paused", targetKind: "emulator" }));
    const { controller } = await mounted(bridge);
    bridge.emit("smart-capture-updated", snapshot({ status: "recording", targetKind: "emulator" }));
    bridge.clear();
    await controller.sessionCommand("pause_smart_capture");
    expect(bridge.names()[0]).toBe("pause_device_capture");
  });

  it("applies nothing after the page is unmounted", async () => {
    const { bridge, controller, frames, dispose } = await mounted();
    bridge.emit("companion-updated", companion({ acceptedEvents: 5 }));
    dispose();
    frames.draw();
    expect(controller.getState().companionSnapshot?.acceptedEvents).toBe(0);
  });
});

describe("snapshot events and errors", () => {
  it("shows an event's lastError and keeps it through an event without one", async () => {
    const { bridge, controller, frames } = await mounted();
    const lastError = { code: "input_monitoring_unavailable", message: "tap", recovery: "manual_mode" };
    bridge.emit("smart-capture-updated", snapshot({ status: "recording", lastError }));
    frames.draw();
    bridge.emit("smart-capture-updated", snapshot({ status: "recording", stepCount: 1 }));
    frames.draw();
    expect(controller.getState().captureSnapshot?.stepCount).toBe(1);
    expect(controller.getState().captureError).toEqual(lastError);
  });

  it("refuses a bad snapshot payload without storing it", async () => {
    const { bridge, controller, frames } = await mounted();
    bridge.emit("smart-capture-updated", snapshot({ status: "recording" }));
    frames.draw();
    bridge.emit("smart-capture-updated", snapshot({ sessionId: "session-1" }));
    frames.draw();
    expect(controller.getState().captureSnapshot?.status).toBe("recording");
    expect(controller.getState().captureError?.message).toMatch(/sessionId/);
  });

  it("clears the cloud error on a valid link event and sets it on an invalid one", async () => {
    const { bridge, controller } = await mounted();
    bridge.emit("desktop-connection-updated", connection({ pendingState: "abc" }));
    expect(controller.getState().cloudError?.code).toBe("cloud_failed");
    bridge.emit("desktop-connection-updated", connection({ status: "failed", lastError: "거부됨" }));
    expect(controller.getState().cloudError).toBeNull();
    expect(controller.getState().connectionSnapshot?.status).toBe("failed");
  });
});

describe("target selection", () => {
  it.each([
    ["picker_cancelled", "idle"],
    ["permission_denied", "error"],
  ])("a %s failure ends in %s", async (code, phase) => {
    const bridge = new FakeBridge().reply(
      "select_smart_capture_target",
      rejection({ code, message: "m", recovery: "choose_again" }),
    );
    const { controller } = await mounted(bridge);
    await controller.selectScreenTarget("window");
    expect(controller.getState().pagePhase).toBe(phase);
    expect(controller.getState().captureError?.code).toBe(code);
  });

  it("a device selection fails without changing the phase and keeps the picker", async () => {
    const bridge = new FakeBridge()
      .reply("device_inventory", { devices: [{ id: "emulator-5554", name: "Pixel", platform: "android", connection: "emulator", available: true }], adbPath: "/usr/bin/adb", adbError: null })
      .reply("select_device_capture_target", rejection({ code: "invalid_state", message: "m", recovery: "retry" }));
    const { controller } = await mounted(bridge);
    controller.setAdbPathText("  /opt/adb  ");
    controller.openDevicePicker();
    await settle();
    await controller.selectDevice(controller.getState().inventoryReply!.devices[0]);
    const s = controller.getState();
    expect(s.pagePhase).toBe("idle");
    expect(s.devicePickerOpen).toBe(true);
    expect(s.inventoryReply?.devices).toHaveLength(1);
    expect(bridge.calls.find((c) => c.name === "select_device_capture_target")?.args).toEqual({
      target: { id: "emulator-5554", name: "Pixel", platform: "android", connection: "emulator" },
      customAdbPath: "/opt/adb",
    });
    expect(bridge.calls.find((c) => c.name === "device_inventory")?.args).toEqual({ customAdbPath: "/opt/adb" });
  });

  it("an inventory with one unnamed device is refused and the earlier list stays", async () => {
    const good = { devices: [{ id: "a", name: "Pixel", platform: "android", connection: "usb", available: true }], adbPath: null, adbError: null };
    const bridge = new FakeBridge().reply("device_inventory", good);
    const { controller } = await mounted(bridge);
    await controller.loadInventory();
    bridge.reply("device_inventory", { ...good, devices: [...good.devices, { ...good.devices[0], id: "b", name: "" }] });
    await controller.loadInventory();
    expect(controller.getState().inventoryReply).toEqual(good);
    expect(controller.getState().captureError?.code).toBe("capture_failed");
    expect(controller.getState().deviceBusy).toBe(false);
  });
});

describe("upload", () => {
  const completed = snapshot({ status: "completed" });

  it("sends the request built from the manifest with the import target, then forgets the target", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", completed)
      .reply("desktop_connection_snapshot", connection({ targetProjectId: "proj-9", expectedRevision: 0 }))
      .reply("read_capture_manifest", manifest())
      .reply("upload_capture_to_cloud", uploadSnapshot());
    const { controller } = await mounted(bridge);
    await controller.uploadHeldCapture();
    const upload = bridge.calls.find((c) => c.name === "upload_capture_to_cloud")!;
    expect(upload.args.directory).toBe(completed.directory);
    expect(upload.args.commands).toMatchObject({ targetProjectId: "proj-9", expectedRevision: 0 });
    const s = controller.getState();
    expect(s.uploadResult?.projectId).toBe("project-1");
    expect(s.connectionSnapshot).toMatchObject({ targetProjectId: null, expectedRevision: null, status: "connected" });
    expect(s.uploading).toBe(false);
  });

  it("stops before the upload when the manifest breaks a rule", async () => {
    const broken = manifest();
    broken.steps[0].beforeAssetId = "asset-native-0002";
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", completed)
      .reply("read_capture_manifest", broken);
    const { controller } = await mounted(bridge);
    await controller.uploadHeldCapture();
    expect(bridge.count("upload_capture_to_cloud")).toBe(0);
    expect(controller.getState().cloudError).toEqual({
      code: "cloud_failed",
      message: "Native step step-0000 is not chained to the prior committed asset",
      retryable: true,
    });
    expect(controller.getState().uploading).toBe(false);
  });

  it("a failed preserve before a recovery upload shows a capture error and uploads nothing", async () => {
    const bridge = new FakeBridge()
      .reply("recoverable_sessions", [recoverable()])
      .reply("preserve_recovered_capture", rejection({ code: "invalid_state", message: "m", recovery: "retry" }));
    const { controller } = await mounted(bridge);
    await controller.uploadRecovered(controller.getState().recoverableList[0]);
    expect(bridge.count("read_capture_manifest")).toBe(0);
    expect(controller.getState().captureError?.code).toBe("invalid_state");
  });
});

describe("recovery list", () => {
  it("discards only on the second press of the same row", async () => {
    const a = recoverable();
    const b = recoverable({ sessionId: "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098" });
    const bridge = new FakeBridge().reply("recoverable_sessions", [a, b]).reply("discard_recovered_capture", null);
    const { controller } = await mounted(bridge);
    await controller.pressDiscard(a.sessionId);
    await controller.pressDiscard(b.sessionId);
    expect(controller.getState().pendingDiscardId).toBe(b.sessionId);
    expect(bridge.count("discard_recovered_capture")).toBe(0);
    bridge.reply("recoverable_sessions", [a]);
    await controller.pressDiscard(b.sessionId);
    expect(bridge.calls.find((c) => c.name === "discard_recovered_capture")?.args).toEqual({ sessionId: b.sessionId });
    expect(controller.getState().pendingDiscardId).toBeNull();
    expect(controller.getState().recoverableList).toEqual([a]);
  });

  it("keeps the pending confirmation when the discard fails", async () => {
    const a = recoverable();
    const bridge = new FakeBridge()
      .reply("recoverable_sessions", [a])
      .reply("discard_recovered_capture", rejection({ code: "file_write_failed", message: "m", recovery: "retry" }));
    const { controller } = await mounted(bridge);
    await controller.pressDiscard(a.sessionId);
    await controller.pressDiscard(a.sessionId);
    expect(controller.getState().pendingDiscardId).toBe(a.sessionId);
    expect(controller.getState().captureError?.code).toBe("file_write_failed");
  });
});

describe("a finished recording", () => {
  const recording = snapshot({ status: "recording" });
  const deviceRecording = snapshot({ status: "recording", targetKind: "emulator" });
  const completed = { ...recording, status: "completed" };
  // The list read while the session ran: it names the session as still recording.
  const stillListed = recoverable({ sessionId: SESSION_ID, assetCount: 1, stepCount: 0 });
  const other = recoverable();

  type Arrange = (bridge: FakeBridge) => unknown;
  type Act = (controller: PageController, bridge: FakeBridge) => unknown;
  it.each<[string, Arrange, Act]>([
    [
      "the desktop finalize reply",
      (b) => b.reply("smart_capture_snapshot", recording).reply("finalize_smart_capture", completed),
      (c) => c.finalize(),
    ],
    [
      "the device finalize reply",
      (b) => b.reply("device_capture_snapshot", deviceRecording).reply("finalize_device_capture", { ...deviceRecording, status: "completed" }),
      (c) => c.finalize(),
    ],
    [
      "a snapshot event",
      (b) => b.reply("smart_capture_snapshot", recording),
      (_, b) => b.emit("smart-capture-updated", completed),
    ],
    [
      "a preserve from the list",
      (b) => b.reply("preserve_recovered_capture", `${stillListed.directory}/recovered-partial.json`),
      (c) => c.preserveRecovered(SESSION_ID),
    ],
  ])("once %s completes it, a list that still names it offers no discard", async (_, arrange, act) => {
    const bridge = new FakeBridge().reply("recoverable_sessions", [stillListed, other]).reply("discard_recovered_capture", null);
    arrange(bridge);
    const { controller } = await mounted(bridge);
    await act(controller, bridge);
    await controller.newRecording();
    expect(visibleRecoverable(controller.getState())).toEqual([other]);
    await controller.pressDiscard(SESSION_ID);
    await controller.pressDiscard(SESSION_ID);
    expect(bridge.count("discard_recovered_capture")).toBe(0);
    expect(controller.getState().pendingDiscardId).toBeNull();
  });

  it("stays discardable when it was only ever seen unfinished and is no longer held", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", recording)
      .reply("recoverable_sessions", [stillListed])
      .reply("discard_recovered_capture", null);
    const { controller } = await mounted(bridge);
    expect(visibleRecoverable(controller.getState())).toEqual([]);
    bridge.reply("smart_capture_snapshot", null);
    await controller.refreshAll(true);
    expect(visibleRecoverable(controller.getState())).toEqual([stillListed]);
    await controller.pressDiscard(SESSION_ID);
    await controller.pressDiscard(SESSION_ID);
    expect(bridge.calls.find((c) => c.name === "discard_recovered_capture")?.args).toEqual({ sessionId: SESSION_ID });
  });

  it("reads the list after finalize, keeping the completed card, and again after a new recording", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", recording)
      .reply("recoverable_sessions", [stillListed])
      .reply("finalize_smart_capture", completed);
    const { controller } = await mounted(bridge);
    bridge.clear();
    bridge.reply("smart_capture_snapshot", null).reply("recoverable_sessions", []);
    await controller.finalize();
    expect(bridge.names()).toEqual(["finalize_smart_capture", "companion_snapshot", "recoverable_sessions"]);
    expect(controller.getState().captureSnapshot).toEqual(completed);
    expect(controller.getState().recoverableList).toEqual([]);
    bridge.clear();
    bridge.reply("recoverable_sessions", [other]);
    await controller.newRecording();
    expect(bridge.names()).toEqual(["recoverable_sessions"]);
    expect(controller.getState().captureSnapshot).toBeNull();
    expect(controller.getState().recoverableList).toEqual([other]);
  });

  it("shows a failed list read after finalize and keeps the completed card", async () => {
    const bridge = new FakeBridge()
      .reply("smart_capture_snapshot", recording)
      .reply("finalize_smart_capture", completed);
    const { controller } = await mounted(bridge);
    bridge.reply("recoverable_sessions", rejection({ code: "file_write_failed", message: "m", recovery: "retry" }));
    await controller.finalize();
    expect(controller.getState().captureSnapshot?.status).toBe("completed");
    expect(controller.getState().captureError?.code).toBe("file_write_failed");
  });
});

describe("permission requests", () => {
  it.each([
    ["granted", false],
    ["not-granted", true],
    ["unsupported", true],
  ])("screen recording answering %s opens the settings: %s", async (answer, opens) => {
    const bridge = new FakeBridge()
      .reply("request_screen_recording_permission", answer)
      .reply("open_screen_recording_settings", null);
    const { controller } = await mounted(bridge);
    await controller.requestPermission("screen");
    expect(bridge.count("open_screen_recording_settings")).toBe(opens ? 1 : 0);
    expect(controller.getState().pagePhase).toBe("idle");
  });
});
