import { ChevronRight, MousePointerClick, Monitor, RefreshCw, ShieldCheck, Tag } from "lucide-react";
import { grantedCount, isBusy } from "../controller/state";
import type { CaptureSupport } from "../schemas";
import { AccountCard } from "./AccountCard";
import { CompanionCard } from "./CompanionCard";
import type { IconType } from "./controls";
import type { ViewProps } from "./view";

type PermissionRow = {
  title: string;
  system: string;
  description: string;
  granted: (c: CaptureSupport) => boolean;
  action: string;
  icon: IconType;
  run: (controller: ViewProps["controller"]) => void;
};

const ROWS: PermissionRow[] = [
  {
    title: "화면 캡처",
    system: "macOS 화면 기록",
    description: "선택한 창이나 화면을 PNG로 저장합니다.",
    granted: (c) => c.screenRecordingGranted,
    action: "화면 연결하기",
    icon: Monitor,
    run: (c) => void c.requestPermission("screen"),
  },
  {
    title: "클릭·스크롤 자동 기록",
    system: "macOS 입력 모니터링",
    description: "동작을 자동으로 감지해 Step으로 묶습니다.",
    granted: (c) => c.inputMonitoringGranted,
    action: "자동 Step 켜기",
    icon: MousePointerClick,
    run: (c) => c.openGuide(),
  },
  {
    title: "버튼 이름 함께 기록",
    system: "macOS 손쉬운 사용",
    description: "클릭한 버튼의 role과 이름을 Step에 더합니다.",
    granted: (c) => c.accessibilityGranted,
    action: "의미 정보 켜기",
    icon: Tag,
    run: (c) => void c.requestPermission("accessibility"),
  },
];

export function PermissionPanel({ state, controller }: ViewProps) {
  const busy = isBusy(state);
  const support = state.captureSupport;
  const count = grantedCount(state);

  return (
    <aside className="permission-panel">
      <div className="panel-heading">
        <span className="step-number">00</span>
        <h2>녹화 준비</h2>
      </div>

      <div className={`permission-summary${count === 3 ? " is-ready" : ""}`}>
        <div className="summary-bar" role="img" aria-label={`권한 ${count}개 준비됨`}>
          {[0, 1, 2].map((i) => (
            <span key={i} className={i < count ? "is-filled" : undefined} />
          ))}
        </div>
        <strong>
          {support?.screenRecordingGranted ? "지금 녹화를 시작할 수 있어요" : "화면을 선택하면 macOS가 권한을 확인해요"}
        </strong>
        <p>{`${count}/3 준비됨 · 나머지는 Step 품질을 높이는 선택 기능입니다.`}</p>
      </div>

      <div className="permission-rows">
        {ROWS.map((row) => {
          const granted = support ? row.granted(support) : false;
          const RowIcon = granted ? ShieldCheck : row.icon;
          return (
            <div key={row.title} className={`permission-state ${granted ? "is-ready" : "needs-action"}`}>
              <RowIcon size={20} className="permission-icon" aria-hidden="true" />
              <div className="permission-text">
                <strong>
                  {row.title} <small>{row.system}</small>
                </strong>
                <p>{row.description}</p>
              </div>
              {granted ? (
                <span className="ready-label">준비됨</span>
              ) : (
                <button type="button" className="permission-action" disabled={busy} onClick={() => row.run(controller)}>
                  {row.action}
                  <ChevronRight size={16} aria-hidden="true" />
                </button>
              )}
            </div>
          );
        })}
      </div>

      <CompanionCard state={state} controller={controller} />

      <button type="button" className="secondary" disabled={busy} onClick={() => void controller.refreshAll()}>
        <RefreshCw size={16} aria-hidden="true" />
        {" 권한 상태 새로고침"}
      </button>

      <AccountCard state={state} controller={controller} />
    </aside>
  );
}
