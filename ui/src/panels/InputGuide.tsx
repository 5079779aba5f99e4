import { Keyboard, MousePointerClick, RefreshCw, Settings2, ShieldCheck, X } from "lucide-react";
import type { ViewProps } from "./view";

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
