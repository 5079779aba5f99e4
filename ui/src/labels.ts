import type { ConnectionStatus, RecoverableSession, SmartCaptureSnapshot } from "./schemas";

export const STATUS_LABEL: Record<string, string> = {
  ready: "대상이 선택되었습니다",
  recording: "녹화 중",
  paused: "일시정지됨",
  finalizing: "완료 처리 중",
  failed: "대상이 종료되었거나 캡처에 실패했습니다",
};

export const TARGET_LABEL: Record<string, string> = {
  window: "선택한 창",
  display: "선택한 디스플레이",
  emulator: "연결한 모바일 기기",
  "mirrored-device": "선택한 미러링 창",
};

export const STEP_TYPE_LABEL: Record<string, string> = {
  click: "클릭",
  input: "입력",
  scroll: "스크롤",
  navigation: "페이지 이동",
  manual: "수동 Step",
};

export const DEVICE_CONNECTION_LABEL: Record<string, string> = {
  simulator: "iOS Simulator",
  emulator: "Android Emulator",
  usb: "USB Android",
  "wireless-lan": "같은 LAN · 사용자 pairing",
};

export const ACCOUNT_STATUS_LABEL: Record<ConnectionStatus, string> = {
  disconnected: "연결 필요",
  "waiting-for-browser": "브라우저 승인 대기",
  exchanging: "안전하게 연결 중",
  connected: "계정 연결됨",
  failed: "연결 실패",
};

export function inputDetectionLabel(s: SmartCaptureSnapshot): string {
  if (s.status === "ready") return "준비";
  return s.automaticSteps ? "자동" : "수동";
}

export function recoveryLabel(r: RecoverableSession): string {
  if (r.corrupt) return "검증 실패 — 원본 확인 필요";
  if (r.olderThan30Days) return "30일 경과 — 유지 또는 폐기를 선택하세요";
  return "해시 검증 완료";
}
