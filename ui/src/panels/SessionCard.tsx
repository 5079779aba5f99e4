import { useEffect, useRef } from "react";
import { Circle, MousePointerClick, Pause, Play, Square } from "lucide-react";
import { STATUS_LABEL, STEP_TYPE_LABEL, TARGET_LABEL, inputDetectionLabel } from "../labels";
import type { SmartCaptureSnapshot } from "../schemas";
import { Button, Icon } from "./controls";
import { browserPulse, startPulse } from "./pulse";
import type { ViewProps } from "./view";

export function SessionCard({ snapshot, controller }: { snapshot: SmartCaptureSnapshot; controller: ViewProps["controller"] }) {
  const { status } = snapshot;
  const dot = useRef<HTMLSpanElement>(null);
  const live = status === "recording";
  useEffect(() => {
    if (!live || !dot.current) return;
    return startPulse(dot.current, browserPulse());
  }, [live]);
  return (
    <section className={`session-card status-${status}`}>
      <div className="session-status">
        <span className={`record-indicator${live ? " is-live" : ""}`} aria-hidden="true">
          <span className="record-dot" ref={dot} />
        </span>
        <div>
          <strong>{STATUS_LABEL[status]}</strong>
          <span>{`${TARGET_LABEL[snapshot.targetKind]} · ${snapshot.canvas.width} × ${snapshot.canvas.height}`}</span>
        </div>
      </div>
      <div className="session-metrics">
        <div>
          <strong>{snapshot.assetCount}</strong>
          <span>장면</span>
        </div>
        <div>
          <strong>{snapshot.stepCount}</strong>
          <span>Step</span>
        </div>
        <div>
          <strong>{inputDetectionLabel(snapshot)}</strong>
          <span>입력 감지</span>
        </div>
      </div>
      {snapshot.lastStepType !== null && (
        <p className="last-step" role="status">
          {"최근 감지 "}
          <strong>{STEP_TYPE_LABEL[snapshot.lastStepType]}</strong>
        </p>
      )}
      {status === "ready" && (
        <div className="session-actions">
          <Button className="primary full" onClick={() => void controller.sessionCommand("start_smart_capture")}>
            <Icon of={Circle} filled />
            {" 녹화 시작"}
          </Button>
        </div>
      )}
      {(status === "recording" || status === "paused") && (
        <div className="session-actions">
          {status === "recording" ? (
            <Button onClick={() => void controller.sessionCommand("pause_smart_capture")}>
              <Icon of={Pause} />
              일시정지
            </Button>
          ) : (
            <Button onClick={() => void controller.sessionCommand("resume_smart_capture")}>
              <Icon of={Play} />
              계속
            </Button>
          )}
          <Button
            disabled={status !== "recording"}
            onClick={() => void controller.sessionCommand("create_manual_step")}
          >
            <Icon of={MousePointerClick} />
            {" 수동 Step"}
          </Button>
          <Button className="primary" onClick={() => void controller.finalize()}>
            <Icon of={Square} filled />
            {" 녹화 완료"}
          </Button>
        </div>
      )}
      {status === "failed" && (
        <div className="session-actions">
          <Button className="primary full" onClick={() => void controller.finalize()}>
            <Icon of={Square} filled />
            {" 부분 완료 및 보존"}
          </Button>
        </div>
      )}
      {status !== "ready" && !snapshot.automaticSteps && (
        <p className="session-note">
          {snapshot.targetKind === "emulator"
            ? "기기 화면에서 직접 한 터치는 감지할 수 없어 수동 Step으로 기록합니다."
            : "Input Monitoring 권한이 없어 자동 Step 대신 수동 Step 모드로 작동합니다."}
        </p>
      )}
      {!snapshot.accessibilityGranted && snapshot.targetKind !== "emulator" && (
        <p className="session-note is-warning">
          Accessibility가 없어 좌표 기반으로 기록합니다. 화면에 표시된 민감 정보는 자동으로 모두 식별할 수 없습니다.
        </p>
      )}
      <code className="session-directory">{snapshot.directory}</code>
    </section>
  );
}
