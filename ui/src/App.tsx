import { useEffect, useState, useSyncExternalStore } from "react";
import { ScanLine, X } from "lucide-react";
import type { Bridge } from "./bridge";
import { createPageController } from "./controller";
import { CapturePanel } from "./panels/CapturePanel";
import { InputGuide } from "./panels/InputGuide";
import { PermissionPanel } from "./panels/PermissionPanel";

export function App({ bridge }: { bridge: Bridge }) {
  const [controller] = useState(() => createPageController(bridge));
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  useEffect(() => controller.mount({ window, document }), [controller]);

  const version = state.captureSupport?.minimumSystemVersion ?? "14.2";
  const importTarget = state.connectionSnapshot?.targetProjectId;

  return (
    <div className="app-shell">
      <div className="ambient-mark" aria-hidden="true">
        <span />
        <span />
      </div>
      <header className="topbar">
        <div className="brand">
          <span className="brand-mark" aria-hidden="true" />
          <div className="brand-text">
            <strong>Velotra</strong>
            <span>Desktop Recorder</span>
          </div>
        </div>
        <div className="build-label">
          <span className="dot dot-green" aria-hidden="true" />
          <span>{` macOS ${version}+ · Device Capture 006`}</span>
        </div>
      </header>

      {typeof importTarget === "string" && importTarget !== "" && (
        <div className="menu-bar-notice" role="status" aria-live="polite">
          <span className="dot dot-red" aria-hidden="true" />
          <div>
            <strong>Marqen의 빈 프로젝트에 녹화를 추가합니다.</strong>
            <p>녹화를 완료한 뒤 업로드하면 기존 프로젝트 ID가 그대로 유지됩니다.</p>
          </div>
        </div>
      )}
      {state.quitNoticeOpen && (
        <div className="menu-bar-notice" role="status" aria-live="polite">
          <span className="dot dot-red" aria-hidden="true" />
          <div>
            <strong>녹화 중에는 앱을 종료할 수 없어요.</strong>
            <p>녹화를 완료하거나 취소한 뒤 다시 종료해 주세요.</p>
          </div>
          <button type="button" className="notice-close" aria-label="안내 닫기" onClick={controller.closeQuitNotice}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
      )}

      <section className="hero">
        <p className="eyebrow">
          <ScanLine size={16} aria-hidden="true" />
          {" SMART STEP CAPTURE"}
        </p>
        <h1>
          화면을 고르고,
          <br />
          동작을 녹화하세요.
        </h1>
        <p className="hero-copy">
          {"클릭과 스크롤, 입력 흐름을 편집 가능한 Step으로 기록합니다. PNG는 WebView를 거치지 않고 Mac에 원자적으로 저장됩니다."}
        </p>
      </section>

      <main className="workspace">
        <CapturePanel state={state} controller={controller} />
        <PermissionPanel state={state} controller={controller} />
      </main>

      {state.guideOpen && <InputGuide state={state} controller={controller} />}
    </div>
  );
}
