import { ChevronRight, RefreshCw } from "lucide-react";
import { isBusy } from "../controller/state";
import { DEVICE_CONNECTION_LABEL } from "../labels";
import { Button } from "./controls";
import type { ViewProps } from "./view";

export function DevicePicker({ state, controller }: ViewProps) {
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
