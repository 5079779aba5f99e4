import { Check, CloudUpload, Trash2 } from "lucide-react";
import { visibleRecoverable } from "../controller/state";
import { recoveryLabel } from "../labels";
import { Button, Icon } from "./controls";
import type { ViewProps } from "./view";

export function RecoveryList({ state, controller }: ViewProps) {
  const connected = state.connectionSnapshot?.status === "connected";
  return (
    <section className="recovery-list">
      <h3>복구 가능한 세션</h3>
      {visibleRecoverable(state).map((session) => {
        const pending = state.pendingDiscardId === session.sessionId;
        return (
          <div className="recovery-row" key={session.sessionId}>
            <div className="recovery-text">
              <strong>{`${session.assetCount}개 장면 · ${session.stepCount}개 Step`}</strong>
              <span>{recoveryLabel(session)}</span>
            </div>
            <div className="recovery-actions">
              <Button disabled={session.corrupt} onClick={() => void controller.preserveRecovered(session.sessionId)}>
                <Icon of={Check} />
                {" 부분 완료"}
              </Button>
              {connected && (
                <Button
                  disabled={session.corrupt || state.uploading}
                  onClick={() => void controller.uploadRecovered(session)}
                >
                  <Icon of={CloudUpload} />
                  {" 업로드"}
                </Button>
              )}
              <Button className="danger" onClick={() => void controller.pressDiscard(session.sessionId)}>
                <Icon of={Trash2} />
                {pending ? "다시 눌러 확인" : session.olderThan30Days ? "30일 원본 폐기" : "폐기"}
              </Button>
            </div>
          </div>
        );
      })}
    </section>
  );
}
