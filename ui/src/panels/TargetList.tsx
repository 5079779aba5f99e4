import { AppWindow, ChevronRight, Monitor, Smartphone } from "lucide-react";
import { isBusy } from "../controller/state";
import type { IconType } from "./controls";
import type { ViewProps } from "./view";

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

export function TargetList({ state, controller }: ViewProps) {
  const disabled = isBusy(state) || !(state.captureSupport?.supported ?? false);
  const screenGranted = state.captureSupport?.screenRecordingGranted ?? false;
  return (
    <div className="target-list">
      <TargetRow
        icon={AppWindow}
        title="앱 창만 녹화"
        description="알림과 다른 앱을 제외해 가장 안전해요"
        badge="추천"
        recommended
        disabled={disabled}
        onClick={() => void controller.selectScreenTarget("window")}
      />
      <TargetRow
        icon={Monitor}
        title="화면 전체 녹화"
        description="발표나 여러 앱을 오가는 흐름에 적합해요"
        badge={screenGranted ? undefined : "macOS 확인 필요"}
        disabled={disabled}
        onClick={controller.openDisplayWarning}
      />
      <TargetRow
        icon={Smartphone}
        title="모바일 기기 연결"
        description="Simulator · Emulator · USB · Wireless ADB"
        disabled={disabled}
        onClick={controller.openDevicePicker}
      />
      <TargetRow
        icon={AppWindow}
        title="미러링 창 녹화"
        description="iPhone Mirroring처럼 이미 열린 기기 창을 선택해요"
        badge={screenGranted ? undefined : "macOS 확인 필요"}
        disabled={disabled}
        onClick={controller.openMirroringPicker}
      />
    </div>
  );
}
