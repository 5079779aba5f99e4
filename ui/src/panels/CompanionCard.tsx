import { Link2, RotateCcw } from "lucide-react";
import type { CompanionSnapshot } from "../schemas";
import type { ViewProps } from "./view";

function companionLine(c: CompanionSnapshot | null): string {
  if (!c || !c.serverRunning) return "Loopback 시작 실패";
  if (c.connected) return `연결됨 · DOM ${c.acceptedEvents}건`;
  if (c.paired) return "확장 등록됨 · Chrome popup에서 활성 탭 연결";
  return "Chrome 확장 popup에 아래 code를 입력";
}

export function CompanionCard({ state, controller }: ViewProps) {
  const companion = state.companionSnapshot;
  return (
    <>
      <div className={`companion-state${companion?.paired ? " is-ready" : ""}`}>
        <Link2 size={18} aria-hidden="true" />
        <div className="companion-text">
          <strong>Chrome DOM Companion</strong>
          <span>{companionLine(companion)}</span>
          {companion?.pairingCode && <code className="pairing-code">{companion.pairingCode}</code>}
          {companion?.recording && <small>현재 녹화에만 유효한 session token 사용 중</small>}
        </div>
      </div>
      {companion?.paired && !companion.recording && (
        <button type="button" className="secondary" onClick={() => void controller.resetCompanionPairing()}>
          <RotateCcw size={16} aria-hidden="true" />
          {" Chrome 확장 다시 연결"}
        </button>
      )}
    </>
  );
}
