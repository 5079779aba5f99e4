import type { Bridge, Unlisten } from "./bridge";
import {
  CaptureSupport,
  CompanionSnapshot,
  DesktopConnectionSnapshot,
  DeviceInventory,
  CloudUploadSnapshot,
  InputMonitoringSetup,
  PermissionState,
  QuitBlocked,
  RecoverableSessionList,
  SmartCaptureSnapshot,
  type CaptureSupport as CaptureSupportValue,
  type CloudUploadSnapshot as CloudUploadSnapshotValue,
  type CompanionSnapshot as CompanionSnapshotValue,
  type DesktopConnectionSnapshot as ConnectionValue,
  type DeviceDescriptor,
  type DeviceInventory as DeviceInventoryValue,
  type DevicePlatform,
  type InputMonitoringSetup as InputMonitoringSetupValue,
  type RecoverableSession,
  type SmartCaptureSnapshot as SnapshotValue,
} from "./schemas";
import {
  readCaptureFailure,
  readCloudError,
  validate,
  type CaptureFailureRecord,
  type CloudErrorView,
} from "./errors";
import { buildUploadRequest } from "./manifest";

export type PagePhase = "checking" | "idle" | "error" | "requesting-permission" | "selecting" | "captured";
export type CommandFamily = "screen" | "device" | null;

export interface PageState {
  captureSupport: CaptureSupportValue | null;
  pagePhase: PagePhase;
  captureSnapshot: SnapshotValue | null;
  recoverableList: RecoverableSession[];
  /** Sessions this page has seen completed; a list read earlier may still name them. */
  completedSessionIds: ReadonlySet<string>;
  captureError: CaptureFailureRecord | null;
  displayWarningOpen: boolean;
  pendingDiscardId: string | null;
  guideOpen: boolean;
  inputSetup: InputMonitoringSetupValue | null;
  guideBusy: boolean;
  connectionSnapshot: ConnectionValue | null;
  cloudError: CloudErrorView | null;
  uploadResult: CloudUploadSnapshotValue | null;
  uploading: boolean;
  companionSnapshot: CompanionSnapshotValue | null;
  commandFamily: CommandFamily;
  devicePickerOpen: boolean;
  inventoryReply: DeviceInventoryValue | null;
  adbPathText: string;
  deviceBusy: boolean;
  quitNoticeOpen: boolean;
}

export const initialState: PageState = {
  captureSupport: null,
  pagePhase: "checking",
  captureSnapshot: null,
  recoverableList: [],
  completedSessionIds: new Set(),
  captureError: null,
  displayWarningOpen: false,
  pendingDiscardId: null,
  guideOpen: false,
  inputSetup: null,
  guideBusy: false,
  connectionSnapshot: null,
  cloudError: null,
  uploadResult: null,
  uploading: false,
  companionSnapshot: null,
  commandFamily: null,
  devicePickerOpen: false,
  inventoryReply: null,
  adbPathText: "",
  deviceBusy: false,
  quitNoticeOpen: false,
};

export const QUIT_NOTICE_MS = 6000;
export const GUIDE_POLL_MS = 1500;

export function isBusy(s: PageState): boolean {
  return (
    s.pagePhase === "checking" ||
    s.pagePhase === "requesting-permission" ||
    s.pagePhase === "selecting" ||
    s.deviceBusy
  );
}

export function grantedCount(s: PageState): number {
  const c = s.captureSupport;
  if (!c) return 0;
  return [c.screenRecordingGranted, c.inputMonitoringGranted, c.accessibilityGranted].filter(Boolean).length;
}

export function hasActiveSession(s: PageState): boolean {
  return s.captureSnapshot !== null && s.captureSnapshot.status !== "completed";
}

export function visibleRecoverable(s: PageState): RecoverableSession[] {
  const held = s.captureSnapshot?.sessionId;
  return s.recoverableList.filter((r) => r.sessionId !== held && !s.completedSessionIds.has(r.sessionId));
}

const QUIT_BLOCKING = new Set(["recording", "paused", "finalizing"]);

export type KeyLike = {
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  key: string;
  preventDefault(): void;
};

export function isQuitShortcut(e: KeyLike): boolean {
  return (
    e.metaKey && !e.altKey && !e.ctrlKey && !e.shiftKey && typeof e.key === "string" && e.key.toLowerCase() === "q"
  );
}

export type SessionCommand = "start_smart_capture" | "pause_smart_capture" | "resume_smart_capture" | "create_manual_step";

const DEVICE_FORM: Record<SessionCommand, string> = {
  start_smart_capture: "start_device_capture",
  pause_smart_capture: "pause_device_capture",
  resume_smart_capture: "resume_device_capture",
  create_manual_step: "create_manual_device_step",
};

export interface PageEnvironment {
  window: Pick<EventTarget, "addEventListener" | "removeEventListener">;
  document: Pick<EventTarget, "addEventListener" | "removeEventListener"> & { visibilityState: string };
}

type Patch = Partial<PageState>;

/** The page's state and every action on it; the top-level component renders it. */
export class PageController {
  private state: PageState = initialState;
  private readonly subscribers = new Set<() => void>();
  private quitTimer: ReturnType<typeof setTimeout> | null = null;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private stopped = false;

  constructor(private readonly bridge: Bridge) {}

  getState = (): PageState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  private set(patch: Patch | ((s: PageState) => Patch)): void {
    const prev = this.state;
    const next = PageController.noteCompleted({ ...prev, ...(typeof patch === "function" ? patch(prev) : patch) });
    this.state = next;
    this.syncTimers(prev, next);
    for (const fn of this.subscribers) fn();
  }

  // Whatever path a completed snapshot arrives by (finalize reply, event, refresh), its
  // session is a finished recording from then on: discarding it would delete it.
  private static noteCompleted(s: PageState): PageState {
    const held = s.captureSnapshot;
    if (held?.status !== "completed" || s.completedSessionIds.has(held.sessionId)) return s;
    return { ...s, completedSessionIds: new Set([...s.completedSessionIds, held.sessionId]) };
  }

  private invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.bridge.invoke(name, args ?? {});
  }

  // ---- timers: quit notice and guide polling follow the state they depend on

  private static polls(s: PageState): boolean {
    return s.guideOpen && !s.captureSupport?.inputMonitoringGranted;
  }

  private syncTimers(prev: PageState, next: PageState): void {
    if (prev.quitNoticeOpen !== next.quitNoticeOpen) {
      this.clearQuitTimer();
      if (next.quitNoticeOpen && !this.stopped) {
        this.quitTimer = setTimeout(() => {
          this.quitTimer = null;
          this.set({ quitNoticeOpen: false });
        }, QUIT_NOTICE_MS);
      }
    }
    const polled = PageController.polls(prev);
    const polls = PageController.polls(next);
    if (polled !== polls) {
      this.clearPollTimer();
      if (polls && !this.stopped) this.pollTimer = setInterval(() => void this.poll(), GUIDE_POLL_MS);
    }
  }

  private clearQuitTimer(): void {
    if (this.quitTimer !== null) clearTimeout(this.quitTimer);
    this.quitTimer = null;
  }

  private clearPollTimer(): void {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    this.pollTimer = null;
  }

  private async poll(): Promise<void> {
    try {
      const support = validate(CaptureSupport, await this.invoke("capture_support"));
      this.set({ captureSupport: support });
    } catch {
      // Poll failures are not shown.
    }
  }

  // ---- start-up and events

  mount(env: PageEnvironment): () => void {
    this.stopped = false;
    const unlisten: Unlisten[] = [];
    void this.refreshAll();
    unlisten.push(this.bridge.listen("smart-capture-updated", this.onSmartCaptureUpdated));
    unlisten.push(this.bridge.listen("desktop://quit-blocked", this.onQuitBlocked));
    const onVisibility = () => {
      if (env.document.visibilityState === "visible") void this.refreshAll(true);
    };
    const onFocus = () => void this.refreshAll(true);
    env.window.addEventListener("keydown", this.keyListener, true);
    env.document.addEventListener("visibilitychange", onVisibility);
    env.window.addEventListener("focus", onFocus);
    void this.loadConnection();
    unlisten.push(this.bridge.listen("desktop-connection-updated", this.onConnectionUpdated));
    void this.loadCompanion();
    unlisten.push(this.bridge.listen("companion-updated", this.onCompanionUpdated));
    return () => {
      this.stopped = true;
      for (const u of unlisten) u();
      env.window.removeEventListener("keydown", this.keyListener, true);
      env.document.removeEventListener("visibilitychange", onVisibility);
      env.window.removeEventListener("focus", onFocus);
      this.clearQuitTimer();
      this.clearPollTimer();
    };
  }

  private async loadConnection(): Promise<void> {
    try {
      const c = validate(DesktopConnectionSnapshot, await this.invoke("desktop_connection_snapshot"));
      this.set({ connectionSnapshot: c });
    } catch (e) {
      this.set({ cloudError: readCloudError(e) });
    }
  }

  private async loadCompanion(): Promise<void> {
    try {
      const c = validate(CompanionSnapshot, await this.invoke("companion_snapshot"));
      this.set({ companionSnapshot: c });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  }

  onSmartCaptureUpdated = (payload: unknown): void => {
    try {
      const snapshot = validate(SmartCaptureSnapshot, payload);
      // Never clears an earlier error: only a lastError replaces it.
      this.set({
        captureSnapshot: snapshot,
        commandFamily: snapshot.targetKind === "emulator" ? "device" : "screen",
        ...(snapshot.lastError ? { captureError: snapshot.lastError } : {}),
      });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };

  onQuitBlocked = (payload: unknown): void => {
    try {
      validate(QuitBlocked, payload);
      this.set({ quitNoticeOpen: true });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };

  onConnectionUpdated = (payload: unknown): void => {
    try {
      const c = validate(DesktopConnectionSnapshot, payload);
      this.set({ connectionSnapshot: c, cloudError: null });
    } catch (e) {
      this.set({ cloudError: readCloudError(e) });
    }
  };

  onCompanionUpdated = (payload: unknown): void => {
    try {
      this.set({ companionSnapshot: validate(CompanionSnapshot, payload) });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };

  private readonly keyListener = (e: Event): void => this.handleKeyDown(e as unknown as KeyLike);

  handleKeyDown = (e: KeyLike): void => {
    if (!isQuitShortcut(e)) return;
    e.preventDefault();
    const status = this.state.captureSnapshot?.status;
    if (status !== undefined && QUIT_BLOCKING.has(status)) {
      this.set({ quitNoticeOpen: true });
      return;
    }
    void this.quit();
  };

  private async quit(): Promise<void> {
    this.set({ captureError: null });
    try {
      await this.invoke("quit_desktop_app");
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  }

  closeQuitNotice = (): void => this.set({ quitNoticeOpen: false });

  // ---- refresh

  refreshAll = async (quiet = false): Promise<void> => {
    this.set(quiet ? { captureError: null } : { pagePhase: "checking", captureError: null });
    try {
      const [support, smart, device, sessions] = await Promise.all([
        this.invoke("capture_support"),
        this.invoke("smart_capture_snapshot"),
        this.invoke("device_capture_snapshot"),
        this.invoke("recoverable_sessions"),
      ]);
      this.set({ captureSupport: validate(CaptureSupport, support) });
      const desktopSnapshot = validate(SmartCaptureSnapshot.nullable(), smart);
      const deviceSnapshot = validate(SmartCaptureSnapshot.nullable(), device);
      this.set((s) => ({
        captureSnapshot: deviceSnapshot ?? desktopSnapshot ?? null,
        commandFamily: deviceSnapshot ? "device" : desktopSnapshot ? "screen" : s.commandFamily,
      }));
      this.set({ recoverableList: validate(RecoverableSessionList, sessions) });
      if (!quiet) this.set({ pagePhase: "idle" });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e), ...(quiet ? {} : { pagePhase: "error" as const }) });
    }
  };

  // ---- targets

  openDisplayWarning = (): void => this.set({ displayWarningOpen: true });
  cancelDisplayWarning = (): void => this.set({ displayWarningOpen: false });

  selectScreenTarget = async (target: "window" | "display"): Promise<void> => {
    this.set({ displayWarningOpen: false, pagePhase: "selecting", captureError: null });
    try {
      const snapshot = validate(SmartCaptureSnapshot, await this.invoke("select_smart_capture_target", { target }));
      this.set({ captureSnapshot: snapshot, commandFamily: "screen", pagePhase: "captured", uploadResult: null });
      await this.refreshAll(true);
    } catch (e) {
      this.failSelection(e);
    }
  };

  selectMirroredTarget = async (platform: DevicePlatform): Promise<void> => {
    this.set({ pagePhase: "selecting", captureError: null });
    try {
      const snapshot = validate(
        SmartCaptureSnapshot,
        await this.invoke("select_mirrored_device_target", { platform }),
      );
      this.set({
        captureSnapshot: snapshot,
        commandFamily: "screen",
        devicePickerOpen: false,
        pagePhase: "captured",
        uploadResult: null,
      });
    } catch (e) {
      this.failSelection(e);
    }
  };

  private failSelection(e: unknown): void {
    const failure = readCaptureFailure(e);
    this.set({ captureError: failure, pagePhase: failure.code === "picker_cancelled" ? "idle" : "error" });
  }

  // ---- devices

  openDevicePicker = (): void => {
    this.set({ devicePickerOpen: true });
    void this.loadInventory();
  };

  openMirroringPicker = (): void => this.set({ devicePickerOpen: true, inventoryReply: null });
  closeDevicePicker = (): void => this.set({ devicePickerOpen: false });
  setAdbPathText = (text: string): void => this.set({ adbPathText: text });

  private adbPathArgument(): string | null {
    const trimmed = this.state.adbPathText.trim();
    return trimmed === "" ? null : trimmed;
  }

  loadInventory = async (): Promise<void> => {
    this.set({ deviceBusy: true, captureError: null });
    try {
      const inventory = validate(
        DeviceInventory,
        await this.invoke("device_inventory", { customAdbPath: this.adbPathArgument() }),
      );
      this.set({ inventoryReply: inventory });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    } finally {
      this.set({ deviceBusy: false });
    }
  };

  selectDevice = async (device: DeviceDescriptor): Promise<void> => {
    this.set({ deviceBusy: true, captureError: null });
    try {
      const target = { id: device.id, name: device.name, platform: device.platform, connection: device.connection };
      const snapshot = validate(
        SmartCaptureSnapshot,
        await this.invoke("select_device_capture_target", { target, customAdbPath: this.adbPathArgument() }),
      );
      this.set({
        captureSnapshot: snapshot,
        commandFamily: "device",
        devicePickerOpen: false,
        pagePhase: "captured",
        uploadResult: null,
      });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    } finally {
      this.set({ deviceBusy: false });
    }
  };

  // ---- session card

  sessionCommand = async (name: SessionCommand): Promise<void> => {
    this.set({ captureError: null });
    const device = this.state.commandFamily === "device";
    try {
      const snapshot = validate(SmartCaptureSnapshot, await this.invoke(device ? DEVICE_FORM[name] : name));
      this.set({ captureSnapshot: snapshot });
      if (!device) await this.storeCompanion();
      await this.refreshAll(true);
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };

  finalize = async (): Promise<void> => {
    this.set({ captureError: null });
    const device = this.state.commandFamily === "device";
    try {
      const command = device ? "finalize_device_capture" : "finalize_smart_capture";
      this.set({ captureSnapshot: validate(SmartCaptureSnapshot, await this.invoke(command)) });
      if (!device) await this.storeCompanion();
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
      return;
    }
    // Only the list: a full refresh would replace the completed card, the native side holds
    // no session after finalize.
    await this.refreshRecoverable();
  };

  private async refreshRecoverable(): Promise<void> {
    try {
      this.set({ recoverableList: validate(RecoverableSessionList, await this.invoke("recoverable_sessions")) });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  }

  private async storeCompanion(): Promise<void> {
    this.set({ companionSnapshot: validate(CompanionSnapshot, await this.invoke("companion_snapshot")) });
  }

  // ---- completed card and upload

  revealLastScene = async (): Promise<void> => {
    const path = this.state.captureSnapshot?.lastAssetPath;
    if (!path) return;
    this.set({ captureError: null });
    try {
      await this.invoke("reveal_capture", { path });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };

  newRecording = async (): Promise<void> => {
    this.set({ captureSnapshot: null, commandFamily: null, pagePhase: "idle" });
    await this.refreshRecoverable();
  };

  beginAccountLink = async (): Promise<void> => {
    this.set({ cloudError: null });
    try {
      const c = validate(DesktopConnectionSnapshot, await this.invoke("begin_desktop_connection"));
      this.set({ connectionSnapshot: c });
    } catch (e) {
      this.set({ cloudError: readCloudError(e) });
    }
  };

  uploadDirectory = async (directory: string): Promise<void> => {
    this.set({ uploading: true, cloudError: null });
    try {
      const manifest = await this.invoke("read_capture_manifest", { directory });
      const commands = buildUploadRequest(manifest, this.state.connectionSnapshot);
      const result = validate(
        CloudUploadSnapshot,
        await this.invoke("upload_capture_to_cloud", { directory, commands }),
      );
      this.set((s) => ({
        uploadResult: result,
        connectionSnapshot: s.connectionSnapshot
          ? { ...s.connectionSnapshot, targetProjectId: null, expectedRevision: null }
          : null,
      }));
      await this.refreshAll(true);
    } catch (e) {
      this.set({ cloudError: readCloudError(e) });
    } finally {
      this.set({ uploading: false });
    }
  };

  uploadHeldCapture = async (): Promise<void> => {
    const snapshot = this.state.captureSnapshot;
    if (snapshot?.status !== "completed") return;
    await this.uploadDirectory(snapshot.directory);
  };

  openWebEditor = async (): Promise<void> => {
    const url = this.state.uploadResult?.marqenUrl;
    if (!url) return;
    try {
      await this.invoke("open_marqen_url", { url });
    } catch (e) {
      this.set({ cloudError: readCloudError(e) });
    }
  };

  // ---- recovery list

  private async resolveRecovered(command: "preserve_recovered_capture" | "discard_recovered_capture", sessionId: string) {
    if (this.state.completedSessionIds.has(sessionId)) return;
    this.set({ captureError: null });
    try {
      await this.invoke(command, { sessionId });
      if (command === "preserve_recovered_capture") {
        this.set((s) => ({ completedSessionIds: new Set([...s.completedSessionIds, sessionId]) }));
      }
      await this.refreshAll(true);
      this.set({ pendingDiscardId: null });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  }

  preserveRecovered = (sessionId: string): Promise<void> =>
    this.resolveRecovered("preserve_recovered_capture", sessionId);

  pressDiscard = async (sessionId: string): Promise<void> => {
    if (this.state.completedSessionIds.has(sessionId)) return;
    if (this.state.pendingDiscardId === sessionId) {
      await this.resolveRecovered("discard_recovered_capture", sessionId);
    } else {
      this.set({ pendingDiscardId: sessionId });
    }
  };

  uploadRecovered = async (session: RecoverableSession): Promise<void> => {
    this.set({ captureError: null });
    try {
      await this.invoke("preserve_recovered_capture", { sessionId: session.sessionId });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
      return;
    }
    await this.uploadDirectory(session.directory);
  };

  // ---- permissions, guide, companion

  requestPermission = async (kind: "screen" | "accessibility"): Promise<void> => {
    this.set({ pagePhase: "requesting-permission", captureError: null });
    try {
      if (kind === "screen") {
        const answer = validate(PermissionState, await this.invoke("request_screen_recording_permission"));
        if (answer !== "granted") await this.invoke("open_screen_recording_settings");
      } else {
        await this.invoke("request_accessibility_permission");
      }
      await this.refreshAll();
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e), pagePhase: "error" });
    }
  };

  openGuide = (): void => this.set({ guideOpen: true });
  closeGuide = (): void => this.set({ guideOpen: false });

  guideOpenSettings = async (): Promise<void> => {
    this.set({ guideBusy: true, captureError: null });
    try {
      this.set({ inputSetup: validate(InputMonitoringSetup, await this.invoke("prepare_input_monitoring_setup")) });
      this.set({ captureSupport: validate(CaptureSupport, await this.invoke("capture_support")) });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    } finally {
      this.set({ guideBusy: false });
    }
  };

  guideConfirm = async (): Promise<void> => {
    this.set({ guideBusy: true });
    try {
      this.set({ captureSupport: validate(CaptureSupport, await this.invoke("capture_support")) });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    } finally {
      this.set({ guideBusy: false });
    }
  };

  resetCompanionPairing = async (): Promise<void> => {
    this.set({ captureError: null });
    try {
      this.set({ companionSnapshot: validate(CompanionSnapshot, await this.invoke("reset_companion_pairing")) });
    } catch (e) {
      this.set({ captureError: readCaptureFailure(e) });
    }
  };
}
