import type { Bridge } from "./bridge";
import { validate } from "./errors";
import {
  CaptureSupport,
  CloudUploadSnapshot,
  CompanionSnapshot,
  DesktopConnectionSnapshot,
  DeviceConnection,
  DeviceInventory,
  DevicePlatform,
  InputMonitoringSetup,
  PermissionState,
  RecoverableSessionList,
  SmartCaptureSnapshot,
  url,
} from "./schemas";
import { z } from "./zod";

const none = z.strictObject({});
const text = () => z.string().check(z.minLength(1));
// null when the field is blank: the native side reads null as absent.
const customAdbPath = z.nullable(text());
const sessionId = z.uuid();

// A reply the page does not read.
const unread = z.unknown();

const ScreenTarget = z.enum(["window", "display"]);

const DeviceTarget = z.strictObject({
  id: text(),
  name: text(),
  platform: DevicePlatform,
  connection: DeviceConnection,
});

// The records built from the manifest (manifest.ts checks their content) and the import
// target, sent both or neither.
export const UploadRequest = z.strictObject({
  project: z.record(z.string(), z.unknown()),
  assets: z.array(z.record(z.string(), z.unknown())),
  steps: z.array(z.record(z.string(), z.unknown())),
  projectId: text(),
  targetProjectId: z.optional(text()),
  expectedRevision: z.optional(z.int().check(z.gte(0))),
});
export type UploadRequest = z.input<typeof UploadRequest>;

const snapshotCommand = { args: none, reply: SmartCaptureSnapshot };

/**
 * Every command the page sends: its arguments and the schema its reply must pass. The argument
 * schemas type the calls and the tests hold them against what the page sends; the page never
 * parses its own arguments (a parse could reorder or drop keys on the wire).
 */
export const COMMANDS = {
  // start-up and refresh
  capture_support: { args: none, reply: CaptureSupport },
  smart_capture_snapshot: { args: none, reply: z.nullable(SmartCaptureSnapshot) },
  device_capture_snapshot: { args: none, reply: z.nullable(SmartCaptureSnapshot) },
  recoverable_sessions: { args: none, reply: RecoverableSessionList },
  desktop_connection_snapshot: { args: none, reply: DesktopConnectionSnapshot },
  companion_snapshot: { args: none, reply: CompanionSnapshot },
  quit_desktop_app: { args: none, reply: unread },

  // targets
  select_smart_capture_target: { args: z.strictObject({ target: ScreenTarget }), reply: SmartCaptureSnapshot },
  select_mirrored_device_target: { args: z.strictObject({ platform: DevicePlatform }), reply: SmartCaptureSnapshot },
  device_inventory: { args: z.strictObject({ customAdbPath }), reply: DeviceInventory },
  select_device_capture_target: {
    args: z.strictObject({ target: DeviceTarget, customAdbPath }),
    reply: SmartCaptureSnapshot,
  },

  // the session, desktop and device forms
  start_smart_capture: snapshotCommand,
  pause_smart_capture: snapshotCommand,
  resume_smart_capture: snapshotCommand,
  create_manual_step: snapshotCommand,
  finalize_smart_capture: snapshotCommand,
  start_device_capture: snapshotCommand,
  pause_device_capture: snapshotCommand,
  resume_device_capture: snapshotCommand,
  create_manual_device_step: snapshotCommand,
  finalize_device_capture: snapshotCommand,
  reveal_capture: { args: z.strictObject({ path: text() }), reply: unread },

  // account and upload
  begin_desktop_connection: { args: none, reply: DesktopConnectionSnapshot },
  // Checked with the manifest's integrity rules when the upload request is built from it.
  read_capture_manifest: { args: z.strictObject({ directory: text() }), reply: z.unknown() },
  upload_capture_to_cloud: {
    args: z.strictObject({ directory: text(), commands: UploadRequest }),
    reply: CloudUploadSnapshot,
  },
  open_marqen_url: { args: z.strictObject({ url: url() }), reply: unread },

  // recovery
  preserve_recovered_capture: { args: z.strictObject({ sessionId }), reply: unread },
  discard_recovered_capture: { args: z.strictObject({ sessionId }), reply: unread },

  // permissions and the companion
  request_screen_recording_permission: { args: none, reply: PermissionState },
  open_screen_recording_settings: { args: none, reply: unread },
  request_accessibility_permission: { args: none, reply: unread },
  prepare_input_monitoring_setup: { args: none, reply: InputMonitoringSetup },
  reset_companion_pairing: { args: none, reply: CompanionSnapshot },
} satisfies Record<string, { args: z.ZodMiniType; reply: z.ZodMiniType }>;

type Table = typeof COMMANDS;
export type CommandName = keyof Table;
export type CommandArgs<N extends CommandName> = z.input<Table[N]["args"]>;
export type CommandReply<N extends CommandName> = z.output<Table[N]["reply"]>;
/** A command without arguments may be called without them; {} is sent. */
export type ArgList<N extends CommandName> = {} extends CommandArgs<N>
  ? [args?: CommandArgs<N>]
  : [args: CommandArgs<N>];

/** Sends a command and resolves with its reply unchecked. */
export function send<N extends CommandName>(bridge: Bridge, name: N, ...[args]: ArgList<N>): Promise<unknown> {
  return bridge.invoke(name, args ?? {});
}

/** Checks a reply of `name` against its schema; a SchemaError when it fails. */
export function readReply<N extends CommandName>(name: N, value: unknown): CommandReply<N> {
  return validate(COMMANDS[name].reply as z.ZodMiniType, value) as CommandReply<N>;
}

export async function call<N extends CommandName>(
  bridge: Bridge,
  name: N,
  ...args: ArgList<N>
): Promise<CommandReply<N>> {
  return readReply(name, await send(bridge, name, ...args));
}
