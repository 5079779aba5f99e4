import { RefreshCw } from "lucide-react";
import { hasActiveSession, isBusy, visibleRecoverable } from "../controller/state";
import { captureHeadline, CLOUD_HEADLINE } from "../errors";
import { CompletedCard } from "./CompletedCard";
import { DevicePicker } from "./DevicePicker";
import { DisplayWarning } from "./DisplayWarning";
import { ErrorNotice } from "./ErrorNotice";
import { RecoveryList } from "./RecoveryList";
import { SessionCard } from "./SessionCard";
import { TargetList } from "./TargetList";
import { UploadResult } from "./UploadResult";
import type { ViewProps } from "./view";

export function CapturePanel({ state, controller }: ViewProps) {
  const busy = isBusy(state);
  const snapshot = state.captureSnapshot;
  const active = hasActiveSession(state);
  const { captureError, cloudError } = state;

  return (
    <section className="capture-panel">
      <div className="panel-heading">
        <span className="step-number">01</span>
        <h2>무엇을 녹화할까요?</h2>
        {busy && (
          <span className="working">
            <RefreshCw size={14} className="spin" aria-hidden="true" />
            {state.pagePhase === "selecting" ? "시스템 선택기 대기 중" : "확인 중"}
          </span>
        )}
      </div>

      {snapshot === null && <TargetList state={state} controller={controller} />}
      {state.devicePickerOpen && !active && <DevicePicker state={state} controller={controller} />}
      {state.displayWarningOpen && !active && <DisplayWarning controller={controller} />}

      {snapshot !== null && active && <SessionCard snapshot={snapshot} controller={controller} />}
      {snapshot !== null && snapshot.status === "completed" && (
        <CompletedCard state={state} controller={controller} snapshot={snapshot} />
      )}
      {state.uploadResult !== null && <UploadResult state={state} controller={controller} />}
      {!active && visibleRecoverable(state).length > 0 && <RecoveryList state={state} controller={controller} />}

      {captureError && (
        <ErrorNotice headline={captureHeadline(captureError.code)} message={captureError.message} code={captureError.code} />
      )}
      {cloudError && <ErrorNotice headline={CLOUD_HEADLINE} message={cloudError.message} code={cloudError.code} />}
    </section>
  );
}
