import type { ComponentType, ReactNode } from "react";
import {
  AppWindow,
  Check,
  ChevronRight,
  Circle,
  CloudUpload,
  ExternalLink,
  FolderOpen,
  Monitor,
  MousePointerClick,
  Pause,
  Play,
  RefreshCw,
  RotateCcw,
  ShieldAlert,
  ShieldCheck,
  Smartphone,
  Square,
  Trash2,
} from "lucide-react";
import type { ViewProps } from "./App";
import { hasActiveSession, isBusy, visibleRecoverable } from "./controller";
import { captureHeadline, CLOUD_HEADLINE } from "./errors";
import {
  DEVICE_CONNECTION_LABEL,
  STATUS_LABEL,
  STEP_TYPE_LABEL,
  TARGET_LABEL,
  inputDetectionLabel,
  recoveryLabel,
} from "./labels";
import type { SmartCaptureSnapshot } from "./schemas";

type IconType = ComponentType<{ size?: number; fill?: string; className?: string; "aria-hidden"?: boolean | "true" }>;

function Icon({ of: Of, filled }: { of: IconType; filled?: boolean }) {
  return <Of size={16} aria-hidden="true" {...(filled ? { fill: "currentColor" } : {})} />;
}

function TargetRow(props: {
  icon: IconType;
  title: string;
  description: string;
  badge?: string;
  recommended?: boolean;
  disabled: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={`target-row${props.recommended ? " is-recommended" : ""}`}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      <span className="target-icon">
        <props.icon size={20} aria-hidden="true" />
      </span>
      <span className="target-text">
        <strong>{props.title}</strong>
        <span>{props.description}</span>
      </span>
      {props.badge && <span className="target-badge">{props.badge}</span>}
      <ChevronRight className="target-chevron" size={18} aria-hidden="true" />
    </button>
  );
}

function Button(props: {
  className?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" className={props.className} disabled={props.disabled} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

function DevicePicker({ state, controller }: ViewProps) {
  const screenGranted = state.captureSupport?.screenRecordingGranted ?? false;
  const busy = isBusy(state);
  const inventory = state.inventoryReply;
  const available = inventory?.devices.filter((d) => d.available) ?? [];
  return (
    <section className="device-picker" aria-label="모바일 캡처 대상">
      <div className="device-picker-heading">
        <div>
          <strong>모바일 캡처 대상</strong>
          <p>기기 ID는 선택 명령에만 사용하고 project·journal에는 저장하지 않습니다.</p>
        </div>
        <Button className="ghost" onClick={controller.closeDevicePicker}>
          닫기
        </Button>
      </div>
      <div className="mirroring-row">
        <span>열려 있는 미러링 창</span>
        <Button disabled={!screenGranted || busy} onClick={() => void controller.selectMirroredTarget("ios")}>
          iPhone · iPad 창 선택
        </Button>
        <Button disabled={!screenGranted || busy} onClick={() => void controller.selectMirroredTarget("android")}>
          Android 미러링 창 선택
        </Button>
      </div>
      <label className="adb-field">
        <span>
          {"사용자 지정 adb 경로 "}
          <small>선택 사항</small>
        </span>
        <input
          type="text"
          value={state.adbPathText}
          placeholder="~/Library/Android/sdk/platform-tools/adb"
          spellCheck={false}
          onChange={(e) => controller.setAdbPathText(e.target.value)}
        />
      </label>
      <Button className="secondary" disabled={state.deviceBusy} onClick={() => void controller.loadInventory()}>
        <RefreshCw size={16} aria-hidden="true" className={state.deviceBusy ? "spin" : undefined} />
        {state.deviceBusy ? "기기 확인 중…" : "Simulator · ADB 다시 찾기"}
      </Button>
      {inventory?.adbPath && <code className="adb-path">{`adb · ${inventory.adbPath}`}</code>}
      {inventory?.adbError && <p className="adb-error">{inventory.adbError}</p>}
      {available.length > 0 && (
        <div className="device-list">
          {available.map((device) => (
            <button
              type="button"
              key={`${device.platform}:${device.id}`}
              className="device-row"
              disabled={state.deviceBusy}
              onClick={() => void controller.selectDevice(device)}
            >
              <span className={`platform-badge platform-${device.platform}`}>
                {device.platform === "ios" ? "iOS" : "AND"}
              </span>
              <span className="device-text">
                <strong>{device.name}</strong>
                <span>{`${DEVICE_CONNECTION_LABEL[device.connection]} · 캡처 가능`}</span>
              </span>
              <ChevronRight size={18} aria-hidden="true" />
            </button>
          ))}
        </div>
      )}
      {inventory && available.length === 0 && (
        <p className="device-empty">실행 중인 Simulator 또는 연결된 Android 기기가 없습니다.</p>
      )}
      <p className="device-note">
        {"Wireless ADB는 사용자가 직접 pair한 private/link-local LAN 주소만 허용합니다. 실제 기기에서 직접 한 터치는 수동 Step 버튼으로 기록합니다."}
      </p>
    </section>
  );
}

function SessionCard({ snapshot, controller }: { snapshot: SmartCaptureSnapshot; controller: ViewProps["controller"] }) {
  const { status } = snapshot;
  return (
    <section className={`session-card status-${status}`}>
      <div className="session-status">
        <span className={`record-indicator${status === "recording" ? " is-live" : ""}`} aria-hidden="true">
          <span className="record-dot" />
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

function CompletedCard({ state, controller, snapshot }: ViewProps & { snapshot: SmartCaptureSnapshot }) {
  const connection = state.connectionSnapshot;
  const connected = connection?.status === "connected";
  const result = state.uploadResult;
  return (
    <section className="capture-result" role="status">
      <span className="result-check" aria-hidden="true">
        <Check size={18} />
      </span>
      <strong>Smart Step 녹화가 로컬에 완료되었습니다.</strong>
      <p>{`${snapshot.assetCount}개 장면 · ${snapshot.stepCount}개 Step`}</p>
      <code className="session-directory">{snapshot.directory}</code>
      <div className="result-actions">
        {(result === null || !result.localOriginalsDeleted) && (
          <Button onClick={() => void controller.revealLastScene()}>
            <Icon of={FolderOpen} />
            {" 마지막 장면"}
          </Button>
        )}
        {connected && result === null && (
          <Button className="primary" disabled={state.uploading} onClick={() => void controller.uploadHeldCapture()}>
            <Icon of={CloudUpload} />
            {state.uploading ? "업로드 중…" : connection.targetProjectId ? "빈 프로젝트에 추가" : "Marqen로 업로드"}
          </Button>
        )}
        {!connected && result === null && (
          <Button className="primary" onClick={() => void controller.beginAccountLink()}>
            <Icon of={ExternalLink} />
            {" 계정 연결"}
          </Button>
        )}
        {result?.marqenUrl && (
          <Button className="primary" onClick={() => void controller.openWebEditor()}>
            <Icon of={ExternalLink} />
            {" 웹 Marqen 열기"}
          </Button>
        )}
        <Button onClick={() => void controller.newRecording()}>
          <Icon of={RotateCcw} />
          {" 새 녹화"}
        </Button>
      </div>
    </section>
  );
}

function UploadResult({ state, controller }: ViewProps) {
  const result = state.uploadResult!;
  return (
    <section className="cloud-result" role="status">
      <ShieldCheck size={20} aria-hidden="true" />
      <div>
        <strong>클라우드 프로젝트가 준비되었습니다.</strong>
        <p>{`${result.uploadedAssets}개 asset · ${result.uploadedSteps}개 Step · 로컬 원본 삭제 완료`}</p>
      </div>
      {result.marqenUrl && (
        <Button onClick={() => void controller.openWebEditor()}>
          <Icon of={ExternalLink} />
          {" Marqen 열기"}
        </Button>
      )}
    </section>
  );
}

function RecoveryList({ state, controller }: ViewProps) {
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

export function CapturePanel({ state, controller }: ViewProps) {
  const busy = isBusy(state);
  const supported = state.captureSupport?.supported ?? false;
  const screenGranted = state.captureSupport?.screenRecordingGranted ?? false;
  const snapshot = state.captureSnapshot;
  const active = hasActiveSession(state);
  const targetsDisabled = busy || !supported;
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

      {snapshot === null && (
        <div className="target-list">
          <TargetRow
            icon={AppWindow}
            title="앱 창만 녹화"
            description="알림과 다른 앱을 제외해 가장 안전해요"
            badge="추천"
            recommended
            disabled={targetsDisabled}
            onClick={() => void controller.selectScreenTarget("window")}
          />
          <TargetRow
            icon={Monitor}
            title="화면 전체 녹화"
            description="발표나 여러 앱을 오가는 흐름에 적합해요"
            badge={screenGranted ? undefined : "macOS 확인 필요"}
            disabled={targetsDisabled}
            onClick={controller.openDisplayWarning}
          />
          <TargetRow
            icon={Smartphone}
            title="모바일 기기 연결"
            description="Simulator · Emulator · USB · Wireless ADB"
            disabled={targetsDisabled}
            onClick={controller.openDevicePicker}
          />
          <TargetRow
            icon={AppWindow}
            title="미러링 창 녹화"
            description="iPhone Mirroring처럼 이미 열린 기기 창을 선택해요"
            badge={screenGranted ? undefined : "macOS 확인 필요"}
            disabled={targetsDisabled}
            onClick={controller.openMirroringPicker}
          />
        </div>
      )}

      {state.devicePickerOpen && !active && <DevicePicker state={state} controller={controller} />}

      {state.displayWarningOpen && !active && (
        <div className="display-warning" role="alert">
          <ShieldAlert size={20} aria-hidden="true" />
          <div>
            <strong>전체 디스플레이 개인정보 확인</strong>
            <p>다른 앱, 알림, 화면에 보이는 개인정보가 PNG에 포함될 수 있습니다.</p>
          </div>
          <div className="display-warning-actions">
            <Button onClick={controller.cancelDisplayWarning}>취소</Button>
            <Button className="primary" onClick={() => void controller.selectScreenTarget("display")}>
              확인하고 선택
            </Button>
          </div>
        </div>
      )}

      {snapshot !== null && active && <SessionCard snapshot={snapshot} controller={controller} />}
      {snapshot !== null && snapshot.status === "completed" && (
        <CompletedCard state={state} controller={controller} snapshot={snapshot} />
      )}
      {state.uploadResult !== null && <UploadResult state={state} controller={controller} />}
      {!active && visibleRecoverable(state).length > 0 && <RecoveryList state={state} controller={controller} />}

      {captureError && (
        <div className="capture-error" role="alert">
          <ShieldAlert size={18} aria-hidden="true" />
          <div>
            <strong>{captureHeadline(captureError.code)}</strong>
            <p>{captureError.message}</p>
            <code>{captureError.code}</code>
          </div>
        </div>
      )}
      {cloudError && (
        <div className="capture-error" role="alert">
          <ShieldAlert size={18} aria-hidden="true" />
          <div>
            <strong>{CLOUD_HEADLINE}</strong>
            <p>{cloudError.message}</p>
            <code>{cloudError.code}</code>
          </div>
        </div>
      )}
    </section>
  );
}
