import type { CaptureFailureRecord, CloudErrorView } from "../errors";
import type {
  CaptureSupport,
  CloudUploadSnapshot,
  CompanionSnapshot,
  DesktopConnectionSnapshot,
  DeviceInventory,
  InputMonitoringSetup,
  RecoverableSession,
  SmartCaptureSnapshot,
} from "../schemas";

export type PagePhase = "checking" | "idle" | "error" | "requesting-permission" | "selecting" | "captured";
export type CommandFamily = "screen" | "device" | null;

export interface PageState {
  captureSupport: CaptureSupport | null;
  pagePhase: PagePhase;
  captureSnapshot: SmartCaptureSnapshot | null;
  recoverableList: RecoverableSession[];
  /** Sessions this page has seen completed; a list read earlier may still name them. */
  completedSessionIds: ReadonlySet<string>;
  captureError: CaptureFailureRecord | null;
  displayWarningOpen: boolean;
  pendingDiscardId: string | null;
  guideOpen: boolean;
  inputSetup: InputMonitoringSetup | null;
  guideBusy: boolean;
  connectionSnapshot: DesktopConnectionSnapshot | null;
  cloudError: CloudErrorView | null;
  uploadResult: CloudUploadSnapshot | null;
  uploading: boolean;
  companionSnapshot: CompanionSnapshot | null;
  commandFamily: CommandFamily;
  devicePickerOpen: boolean;
  inventoryReply: DeviceInventory | null;
  adbPathText: string;
  deviceBusy: boolean;
  quitNoticeOpen: boolean;
}

export type Patch = Partial<PageState>;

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

// Whatever path a completed snapshot arrives by (finalize reply, event, refresh), its session
// is a finished recording from then on: discarding it would delete it.
export function noteCompleted(s: PageState): PageState {
  const held = s.captureSnapshot;
  if (held?.status !== "completed" || s.completedSessionIds.has(held.sessionId)) return s;
  return { ...s, completedSessionIds: new Set([...s.completedSessionIds, held.sessionId]) };
}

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
