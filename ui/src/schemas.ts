import { z } from "./zod";

const text = () => z.string().check(z.minLength(1));
const nonNegativeInt = () => z.int().check(z.gte(0));
const positiveInt = () => z.int().check(z.positive());

export function isParsableUrl(value: string): boolean {
  try {
    new URL(value.trim());
    return true;
  } catch {
    return false;
  }
}

// Kept unchanged (no trimming or normalising): the value is sent back to the native side as-is.
export const url = () => z.string().check(z.refine(isParsableUrl, { message: "Invalid URL" }));

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):[0-5]\d(?::[0-5]\d(?:\.\d+)?)?Z$/;

function daysInMonth(year: number, month: number): number {
  if (month === 2) {
    const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
    return leap ? 29 : 28;
  }
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

export function isDateTime(value: string): boolean {
  const m = DATE_TIME.exec(value);
  if (!m) return false;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

export const dateTime = () => z.string().check(z.refine(isDateTime, { message: "Invalid date-time" }));

export const PermissionState = z.enum(["granted", "not-granted", "unsupported"]);
export const SmartCaptureStatus = z.enum(["ready", "recording", "paused", "finalizing", "completed", "failed"]);
export const TargetKind = z.enum(["window", "display", "emulator", "mirrored-device"]);
export const StepType = z.enum(["click", "input", "scroll", "navigation", "manual"]);
export const CaptureFailureCode = z.enum([
  "unsupported_platform",
  "unsupported_system_version",
  "permission_denied",
  "picker_cancelled",
  "invalid_target",
  "target_closed",
  "capture_failed",
  "file_write_failed",
  "invalid_state",
  "disk_full",
  "input_monitoring_unavailable",
]);
export const Recovery = z.enum(["none", "open_settings", "retry", "choose_again", "free_space", "manual_mode"]);
export const ConnectionStatus = z.enum(["disconnected", "waiting-for-browser", "exchanging", "connected", "failed"]);
export const DevicePlatform = z.enum(["ios", "android"]);
export const DeviceConnection = z.enum(["simulator", "emulator", "usb", "wireless-lan"]);

export const CaptureSupport = z.object({
  accessibilityGranted: z.boolean(),
  inputMonitoringGranted: z.boolean(),
  minimumSystemVersion: text(),
  platform: text(),
  screenRecordingGranted: z.boolean(),
  supported: z.boolean(),
});

export const InputMonitoringSetup = z.object({
  appBundlePath: z.nullable(text()),
  bundleAvailable: z.boolean(),
  requestGranted: z.boolean(),
});

export const QuitBlocked = z.object({ status: SmartCaptureStatus });

export const CaptureFailure = z.object({
  code: CaptureFailureCode,
  message: text(),
  recovery: Recovery,
});

export const SmartCaptureSnapshot = z.object({
  accessibilityGranted: z.boolean(),
  assetCount: nonNegativeInt(),
  automaticSteps: z.boolean(),
  canvas: z.object({ width: positiveInt(), height: positiveInt() }),
  directory: text(),
  lastAssetPath: z.optional(z.nullable(text())),
  lastError: z.optional(z.nullable(CaptureFailure)),
  sessionId: z.uuid(),
  status: SmartCaptureStatus,
  stepCount: nonNegativeInt(),
  lastStepType: z._default(z.nullable(StepType), null),
  targetKind: TargetKind,
});

export const RecoverableSession = z.object({
  assetCount: nonNegativeInt(),
  corrupt: z.boolean(),
  directory: text(),
  olderThan30Days: z.boolean(),
  sessionId: z.uuid(),
  status: SmartCaptureStatus,
  stepCount: nonNegativeInt(),
});
export const RecoverableSessionList = z.array(RecoverableSession);

export const DesktopConnectionSnapshot = z.strictObject({
  status: ConnectionStatus,
  apiBaseUrl: url(),
  prefix: z.nullable(text()),
  lastError: z.nullable(text()),
  targetProjectId: z.nullable(z.string().check(z.minLength(1), z.maxLength(120))),
  expectedRevision: z.nullable(nonNegativeInt()),
});

export const CloudUploadSnapshot = z.strictObject({
  status: z.literal("completed"),
  projectId: text(),
  uploadedAssets: nonNegativeInt(),
  totalAssets: nonNegativeInt(),
  uploadedSteps: nonNegativeInt(),
  totalSteps: nonNegativeInt(),
  marqenUrl: z.nullable(url()),
  localOriginalsDeleted: z.boolean(),
  lastError: z.nullable(text()),
});

export const CloudErrorRecord = z.strictObject({
  code: text(),
  message: text(),
  retryable: z.boolean(),
});

export const CompanionSnapshot = z.strictObject({
  port: z.literal(43111),
  loopbackOnly: z.literal(true),
  serverRunning: z.boolean(),
  paired: z.boolean(),
  connected: z.boolean(),
  recording: z.boolean(),
  sessionId: z.optional(z.string()),
  pairingCode: z.optional(z.string().check(z.minLength(32))),
  acceptedEvents: nonNegativeInt(),
  rejectedEvents: nonNegativeInt(),
  lastError: z.optional(z.string()),
});

export const DeviceDescriptor = z.strictObject({
  id: text(),
  name: text(),
  platform: DevicePlatform,
  connection: DeviceConnection,
  available: z.boolean(),
});

export const DeviceInventory = z.strictObject({
  devices: z.array(DeviceDescriptor),
  adbPath: z.nullable(text()),
  adbError: z.nullable(text()),
});

export type PermissionState = z.infer<typeof PermissionState>;
export type SmartCaptureStatus = z.infer<typeof SmartCaptureStatus>;
export type TargetKind = z.infer<typeof TargetKind>;
export type StepType = z.infer<typeof StepType>;
export type CaptureFailureCode = z.infer<typeof CaptureFailureCode>;
export type CaptureSupport = z.infer<typeof CaptureSupport>;
export type InputMonitoringSetup = z.infer<typeof InputMonitoringSetup>;
export type CaptureFailure = z.infer<typeof CaptureFailure>;
export type SmartCaptureSnapshot = z.infer<typeof SmartCaptureSnapshot>;
export type RecoverableSession = z.infer<typeof RecoverableSession>;
export type ConnectionStatus = z.infer<typeof ConnectionStatus>;
export type DesktopConnectionSnapshot = z.infer<typeof DesktopConnectionSnapshot>;
export type CloudUploadSnapshot = z.infer<typeof CloudUploadSnapshot>;
export type CloudErrorRecord = z.infer<typeof CloudErrorRecord>;
export type CompanionSnapshot = z.infer<typeof CompanionSnapshot>;
export type DeviceDescriptor = z.infer<typeof DeviceDescriptor>;
export type DeviceInventory = z.infer<typeof DeviceInventory>;
export type DevicePlatform = z.infer<typeof DevicePlatform>;
