import type { ComponentType } from "react";
import {
  ChevronRight,
  ExternalLink,
  Keyboard,
  Link2,
  Monitor,
  MousePointerClick,
  RefreshCw,
  RotateCcw,
  Settings2,
  ShieldCheck,
  Tag,
  X,
} from "lucide-react";
import type { ViewProps } from "./App";
import { grantedCount, isBusy } from "./controller";
import { ACCOUNT_STATUS_LABEL } from "./labels";
import type { CaptureSupport, CompanionSnapshot } from "./schemas";

type IconType = ComponentType<{ size?: number; className?: string; "aria-hidden"?: boolean | "true" }>;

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

function companionLine(c: CompanionSnapshot | null): string {
  if (!c || !c.serverRunning) return "Loopback 시작 실패";
  if (c.connected) return `연결됨 · DOM ${c.acceptedEvents}건`;
  if (c.paired) return "확장 등록됨 · Chrome popup에서 활성 탭 연결";
  return "Chrome 확장 popup에 아래 code를 입력";
}

export function PermissionPanel({ state, controller }: ViewProps) {
  const busy = isBusy(state);
  const support = state.captureSupport;
  const count = grantedCount(state);
  const companion = state.companionSnapshot;
  const connection = state.connectionSnapshot;
  const connected = connection?.status === "connected";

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

      <button type="button" className="secondary" disabled={busy} onClick={() => void controller.refreshAll()}>
        <RefreshCw size={16} aria-hidden="true" />
        {" 권한 상태 새로고침"}
      </button>

      <div className={`account-state${connected ? " is-ready" : ""}`}>
        {connected ? <ShieldCheck size={18} aria-hidden="true" /> : <ExternalLink size={18} aria-hidden="true" />}
        <div className="account-text">
          <strong>{connection ? ACCOUNT_STATUS_LABEL[connection.status] : "계정 확인 중"}</strong>
          <span>{connection?.prefix ? `Token ${connection.prefix}… · Keychain` : "브라우저에서 안전하게 연결"}</span>
        </div>
      </div>
      {!connected && (
        <button
          type="button"
          className="secondary"
          disabled={state.uploading}
          onClick={() => void controller.beginAccountLink()}
        >
          <ExternalLink size={16} aria-hidden="true" />
          {" 브라우저에서 계정 연결"}
        </button>
      )}
      <p className="keychain-note">
        <span className="dot dot-green" aria-hidden="true" />
        {" API 토큰은 WebView가 아닌 macOS Keychain에만 저장됩니다."}
      </p>
    </aside>
  );
}

export function InputGuide({ state, controller }: ViewProps) {
  const granted = state.captureSupport?.inputMonitoringGranted ?? false;
  const setup = state.inputSetup;
  return (
    <div className="guide-backdrop">
      <div className="permission-guide" role="dialog" aria-modal="true" aria-labelledby="permission-guide-title">
        <button
          type="button"
          className="guide-close"
          aria-label="권한 추가 안내 닫기"
          disabled={state.guideBusy}
          onClick={controller.closeGuide}
        >
          <X size={18} aria-hidden="true" />
        </button>
        <p className="eyebrow">더 정확한 자동 기록</p>
        <h2 id="permission-guide-title">
          클릭과 스크롤을
          <br />
          자동으로 Step에 담을까요?
        </h2>
        <p className="guide-intro">
          {"macOS 입력 모니터링을 허용하면 녹화 중인 동작을 자동으로 감지합니다. 입력한 글자와 비밀번호 값은 저장하지 않습니다."}
        </p>
        <div className="guide-privacy" role="group" aria-label="자동 Step 개인정보 안내">
          <div>
            <MousePointerClick size={18} aria-hidden="true" />
            <strong>저장하는 정보</strong>
            <span>클릭 위치, 스크롤 시점, 입력 완료 시점</span>
          </div>
          <div>
            <Keyboard size={18} aria-hidden="true" />
            <strong>저장하지 않는 정보</strong>
            <span>키 입력 내용, 비밀번호, 인증번호</span>
          </div>
        </div>
        <ol className="guide-steps">
          <li>
            <strong>macOS 설정 열기</strong>를 눌러 입력 모니터링으로 이동합니다.
          </li>
          <li>
            <strong>Velotra Desktop</strong> 스위치를 켭니다.
          </li>
          <li>목록에 없다면 함께 열린 Finder의 앱을 설정 목록으로 드래그합니다.</li>
        </ol>
        {setup && !setup.bundleAvailable && (
          <p className="guide-warning">
            {"개발 실행 파일에서는 `.app`을 찾을 수 없습니다. 빌드된 Velotra Desktop 앱에서 다시 시도해 주세요."}
          </p>
        )}
        {setup?.appBundlePath && <code className="guide-bundle">{setup.appBundlePath}</code>}
        <div className={`guide-status${granted ? " is-ready" : ""}`} role="status">
          {granted ? <ShieldCheck size={18} aria-hidden="true" /> : <RefreshCw size={18} aria-hidden="true" />}
          <div>
            <strong>{granted ? "자동 Step이 준비되었습니다." : "macOS 설정에서 허용해 주세요."}</strong>
            <span>
              {granted
                ? "다음 녹화부터 클릭과 스크롤을 자동으로 기록합니다."
                : "앱으로 돌아오면 자동으로 상태를 다시 확인합니다."}
            </span>
          </div>
        </div>
        <div className="guide-actions">
          <button
            type="button"
            className="primary"
            disabled={state.guideBusy}
            onClick={() => void controller.guideOpenSettings()}
          >
            <Settings2 size={16} aria-hidden="true" />
            {state.guideBusy ? "여는 중…" : "macOS 설정 열기"}
          </button>
          <button type="button" disabled={state.guideBusy} onClick={() => void controller.guideConfirm()}>
            <RefreshCw size={16} aria-hidden="true" />
            {" 설정했어요"}
          </button>
        </div>
      </div>
    </div>
  );
}
