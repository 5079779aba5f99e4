import { describe, expect, it } from "vitest";
import {
  CaptureFailure,
  CaptureSupport,
  CloudErrorRecord,
  CloudUploadSnapshot,
  CompanionSnapshot,
  DesktopConnectionSnapshot,
  DeviceInventory,
  InputMonitoringSetup,
  PermissionState,
  QuitBlocked,
  RecoverableSessionList,
  SmartCaptureSnapshot,
  isDateTime,
} from "../src/schemas";
import { NativeCaptureManifestV1 } from "../src/manifest";
import { companion, connection, manifest, recoverable, snapshot, support, uploadSnapshot } from "./fixtures";

type Case = [string, { safeParse(v: unknown): { success: boolean } }, unknown, boolean];

function without<T extends object>(value: T, key: keyof T) {
  const copy = { ...value };
  delete copy[key];
  return copy;
}

function withManifest(edit: (m: any) => void) {
  const m: any = manifest();
  edit(m);
  return m;
}

const device = { id: "emulator-5554", name: "Pixel 8", platform: "android", connection: "emulator", available: true };
const inventory = (devices: unknown[], extra: Record<string, unknown> = {}) => ({
  devices,
  adbPath: "/usr/bin/adb",
  adbError: null,
  ...extra,
});

describe("reply and payload schemas", () => {
  const cases: Case[] = [
    // numbers
    ["a counted integer may be 0", SmartCaptureSnapshot, snapshot({ assetCount: 0 }), true],
    ["a fractional count is refused", SmartCaptureSnapshot, snapshot({ assetCount: 1.5 }), false],
    ["a count past 2^53-1 is refused", SmartCaptureSnapshot, snapshot({ stepCount: 2 ** 53 }), false],
    ["a negative count is refused", SmartCaptureSnapshot, snapshot({ stepCount: -1 }), false],
    ["a zero canvas is refused", SmartCaptureSnapshot, snapshot({ canvas: { width: 0, height: 1080 } }), false],
    // uuid
    ["an upper-case UUID passes", SmartCaptureSnapshot, snapshot({ sessionId: "0B6F5F5E-8D55-4C43-9A3B-3F4D1F0C2A11" }), true],
    ["the nil UUID passes", SmartCaptureSnapshot, snapshot({ sessionId: "00000000-0000-0000-0000-000000000000" }), true],
    ["version digit 0 is refused", SmartCaptureSnapshot, snapshot({ sessionId: "0b6f5f5e-8d55-0c43-9a3b-3f4d1f0c2a11" }), false],
    ["variant digit c is refused", SmartCaptureSnapshot, snapshot({ sessionId: "0b6f5f5e-8d55-4c43-ca3b-3f4d1f0c2a11" }), false],
    // snapshot optional and nullable keys
    ["lastStepType may be absent", SmartCaptureSnapshot, without(snapshot(), "lastStepType"), true],
    ["lastAssetPath and lastError may be absent", SmartCaptureSnapshot, without(without(snapshot(), "lastAssetPath"), "lastError"), true],
    ["an empty lastAssetPath is refused", SmartCaptureSnapshot, snapshot({ lastAssetPath: "" }), false],
    ["an unknown status is refused", SmartCaptureSnapshot, snapshot({ status: "stopped" }), false],
    ["a lastError outside the code union is refused", SmartCaptureSnapshot, snapshot({ lastError: { code: "boom", message: "x", recovery: "retry" } }), false],
    ["an unknown key of a plain object is dropped, not refused", SmartCaptureSnapshot, snapshot({ extra: 1 }), true],
    // capture support and setup
    ["capture support with its targets list", CaptureSupport, support(), true],
    ["capture support without platform", CaptureSupport, without(support(), "platform"), false],
    ["an empty minimumSystemVersion", CaptureSupport, support({ minimumSystemVersion: "" }), false],
    ["setup with a null bundle path", InputMonitoringSetup, { appBundlePath: null, bundleAvailable: false, requestGranted: false }, true],
    ["setup without the bundle path key", InputMonitoringSetup, { bundleAvailable: false, requestGranted: false }, false],
    ["setup with an empty bundle path", InputMonitoringSetup, { appBundlePath: "", bundleAvailable: true, requestGranted: true }, false],
    ["permission state unsupported", PermissionState, "unsupported", true],
    ["permission state Granted", PermissionState, "Granted", false],
    ["quit-blocked with other keys", QuitBlocked, { status: "recording", by: "menu" }, true],
    ["quit-blocked with an unknown status", QuitBlocked, { status: "stopped" }, false],
    // failure records
    ["a capture failure with extra keys", CaptureFailure, { code: "disk_full", message: "꽉 참", recovery: "free_space", at: 1 }, true],
    ["a capture failure with an empty message", CaptureFailure, { code: "disk_full", message: "", recovery: "free_space" }, false],
    ["a capture failure with an unknown recovery", CaptureFailure, { code: "disk_full", message: "x", recovery: "reboot" }, false],
    ["a cloud error record", CloudErrorRecord, { code: "hash_mismatch", message: "x", retryable: false }, true],
    ["a cloud error record with an extra key", CloudErrorRecord, { code: "hash_mismatch", message: "x", retryable: false, at: 1 }, false],
    // recovery list
    ["a recovery list", RecoverableSessionList, [recoverable(), recoverable({ corrupt: true })], true],
    ["a recovery list with one bad element", RecoverableSessionList, [recoverable(), recoverable({ sessionId: "nope" })], false],
    // connection snapshot: strict, every key present
    ["a connection snapshot", DesktopConnectionSnapshot, connection(), true],
    ["a connection without prefix", DesktopConnectionSnapshot, without(connection(), "prefix"), false],
    ["a connection with an extra key", DesktopConnectionSnapshot, connection({ pendingState: "x" }), false],
    ["a connection whose origin is no URL", DesktopConnectionSnapshot, connection({ apiBaseUrl: "marqen" }), false],
    ["an origin with blanks around it", DesktopConnectionSnapshot, connection({ apiBaseUrl: " https://marqen.example " }), true],
    ["a 120-character import target", DesktopConnectionSnapshot, connection({ targetProjectId: "p".repeat(120), expectedRevision: 0 }), true],
    ["a 121-character import target", DesktopConnectionSnapshot, connection({ targetProjectId: "p".repeat(121), expectedRevision: 0 }), false],
    ["a fractional revision", DesktopConnectionSnapshot, connection({ targetProjectId: "p", expectedRevision: 1.5 }), false],
    // upload snapshot: strict
    ["an upload snapshot", CloudUploadSnapshot, uploadSnapshot(), true],
    ["an upload snapshot without lastError", CloudUploadSnapshot, without(uploadSnapshot(), "lastError"), false],
    ["an upload snapshot in another status", CloudUploadSnapshot, uploadSnapshot({ status: "uploading" }), false],
    ["an upload snapshot without link", CloudUploadSnapshot, uploadSnapshot({ marqenUrl: null }), true],
    // companion: strict, optional keys refuse null
    ["a companion snapshot without sessionId", CompanionSnapshot, companion(), true],
    ["a companion snapshot with sessionId null", CompanionSnapshot, companion({ sessionId: null }), false],
    ["a companion snapshot with lastError null", CompanionSnapshot, companion({ lastError: null }), false],
    ["a 31-character pairing code", CompanionSnapshot, companion({ pairingCode: "a".repeat(31) }), false],
    ["a companion snapshot on another port", CompanionSnapshot, companion({ port: 43112 }), false],
    ["a companion snapshot that is not loopback-only", CompanionSnapshot, companion({ loopbackOnly: false }), false],
    ["a companion snapshot with an unknown key", CompanionSnapshot, companion({ token: "x" }), false],
    // devices: strict
    ["an inventory", DeviceInventory, inventory([device]), true],
    ["an inventory with one empty device name", DeviceInventory, inventory([device, { ...device, id: "x", name: "" }]), false],
    ["a device with an extra key", DeviceInventory, inventory([{ ...device, model: "x" }]), false],
    ["a device with an unknown connection", DeviceInventory, inventory([{ ...device, connection: "bluetooth" }]), false],
    ["an inventory with an empty adbError", DeviceInventory, inventory([], { adbError: "" }), false],
    ["an inventory without adbPath", DeviceInventory, without(inventory([]), "adbPath"), false],
  ];

  it.each(cases)("%s", (_name, schema, value, ok) => {
    expect(schema.safeParse(value).success).toBe(ok);
  });

  it("drops the unknown keys of a plain object", () => {
    expect(CaptureSupport.parse(support())).not.toHaveProperty("targets");
    expect(CaptureFailure.parse({ code: "disk_full", message: "x", recovery: "free_space", at: 1 })).toEqual({
      code: "disk_full",
      message: "x",
      recovery: "free_space",
    });
  });

  it("gives an absent lastStepType the value null", () => {
    expect(SmartCaptureSnapshot.parse(without(snapshot(), "lastStepType")).lastStepType).toBeNull();
  });
});

describe("date-time", () => {
  it.each([
    ["2026-12-15T12:00Z", true],
    ["2026-12-15T12:00:59Z", true],
    ["2026-12-15T12:00:00.123456Z", true],
    ["2024-02-29T00:00Z", true],
    ["2000-02-29T00:00Z", true],
    ["2023-02-29T00:00Z", false],
    ["1900-02-29T00:00Z", false],
    ["2026-04-31T00:00Z", false],
    ["2026-13-01T00:00Z", false],
    ["2026-12-00T00:00Z", false],
    ["2026-12-15T24:00Z", false],
    ["2026-12-15T12:60Z", false],
    ["2026-12-15T12:00.5Z", false],
    ["2026-12-15T12:00:00.Z", false],
    ["2026-12-15T12:00:00+09:00", false],
    ["2026-12-15T12:00:00", false],
    ["2026-12-15t12:00:00z", false],
    ["2026-12-15 12:00:00Z", false],
  ])("%s → %s", (value, ok) => {
    expect(isDateTime(value)).toBe(ok);
  });
});

describe("manifest schema", () => {
  const cases: [string, unknown, boolean][] = [
    ["the fixture", manifest(), true],
    ["no steps", withManifest((m) => (m.steps = [])), true],
    ["no assets", withManifest((m) => ((m.assets = []), (m.steps = []))), false],
    ["protocol version 2", withManifest((m) => (m.protocolVersion = 2)), false],
    ["a canvas of 1921 by 1080", withManifest((m) => (m.canvas.width = 1921)), false],
    ["a canvas of 1920 by 1081", withManifest((m) => (m.canvas.height = 1081)), false],
    ["zero frames per second", withManifest((m) => (m.canvas.framesPerSecond = 0)), false],
    ["an extra top-level key", withManifest((m) => (m.extra = 1)), false],
    ["a desktop source of an emulator kind", withManifest((m) => (m.source.targetKind = "emulator")), false],
    ["a desktop source on ios", withManifest((m) => (m.source.platform = "ios")), false],
    ["an emulator source carrying a targetKind", withManifest((m) => (m.source = { kind: "emulator", platform: "ios", targetKind: "window" })), false],
    ["a mirrored-device source", withManifest((m) => (m.source = { kind: "mirrored-device", platform: "android" })), true],
    ["a createdAt with an offset", withManifest((m) => (m.createdAt = "2026-12-15T12:00:00+00:00")), false],
    ["an upper-case hex digit in sha256", withManifest((m) => (m.assets[0].sha256 = "A" + "a".repeat(63))), false],
    ["a jpeg asset", withManifest((m) => (m.assets[0].mimeType = "image/jpeg")), false],
    ["sequence 0", withManifest((m) => (m.assets[0].sequence = 0)), false],
    ["rotationDegrees absent", withManifest((m) => delete m.assets[0].capture.rotationDegrees), true],
    ["rotationDegrees null", withManifest((m) => (m.assets[0].capture.rotationDegrees = null)), false],
    ["rotationDegrees 45", withManifest((m) => (m.assets[0].capture.rotationDegrees = 45)), false],
    ["a negative offset", withManifest((m) => (m.assets[0].capture.transform.offsetX = -0.5)), false],
    ["a zero point-to-pixel scale", withManifest((m) => (m.assets[0].capture.pointToPixelScale = 0)), false],
    ["source bounds with an extra key", withManifest((m) => (m.assets[0].capture.sourceBoundsPoints.z = 0)), false],
    ["a normalized x above 1", withManifest((m) => (m.steps[0].trigger.normalizedX = 1.01)), false],
    ["a trigger without its optional keys", withManifest((m) => {
      const t = m.steps[0].trigger;
      for (const k of ["selector", "accessibleName", "role", "rect", "url"]) delete t[k];
    }), true],
    ["a trigger rect of zero width", withManifest((m) => (m.steps[0].trigger.rect = { x: 0, y: 0, width: 0, height: 4 })), false],
    ["a trigger rect with an extra key", withManifest((m) => (m.steps[0].trigger.rect = { x: 0, y: 0, width: 4, height: 4, z: 1 })), false],
    ["a trigger url that is no URL", withManifest((m) => (m.steps[0].trigger.url = "nowhere")), false],
    ["an empty trigger label", withManifest((m) => (m.steps[0].trigger.label = "")), false],
    ["a step with an extra key", withManifest((m) => (m.steps[0].sequence = 1)), false],
  ];
  it.each(cases)("%s", (_name, value, ok) => {
    expect(NativeCaptureManifestV1.safeParse(value).success).toBe(ok);
  });
});
