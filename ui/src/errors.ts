import { z } from "./zod";
import { CaptureFailure, CloudErrorRecord, type CaptureFailureCode } from "./schemas";

/** A reply or payload that failed its schema; the message is the schema library's issue list. */
export class SchemaError extends Error {
  constructor(error: z.core.$ZodError) {
    super(z.prettifyError(error));
    this.name = "SchemaError";
  }
}

export function validate<S extends z.ZodMiniType>(schema: S, value: unknown): z.output<S> {
  const result = schema.safeParse(value);
  if (!result.success) throw new SchemaError(result.error);
  return result.data;
}

export type CaptureFailureRecord = { code: string; message: string; recovery: string };
export type CloudErrorView = { code: string; message: string; retryable: boolean };

function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  // String() would turn an object into "[object Object]" and hide what the native side said.
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // fall through to String()
  }
  return String(value);
}

export function readCaptureFailure(value: unknown): CaptureFailureRecord {
  const parsed = CaptureFailure.safeParse(value);
  if (parsed.success) return parsed.data;
  return { code: "capture_failed", message: errorText(value), recovery: "retry" };
}

export function readCloudError(value: unknown): CloudErrorView {
  const parsed = CloudErrorRecord.safeParse(value);
  if (parsed.success) return parsed.data;
  return { code: "cloud_failed", message: errorText(value), retryable: true };
}

const HEADLINES: Record<CaptureFailureCode, string> = {
  permission_denied:
    "화면 기록 권한이 필요합니다. 시스템 설정에서 Velotra Desktop을 허용한 뒤 앱을 다시 열어 주세요.",
  picker_cancelled: "대상 선택을 취소했습니다. 저장된 파일은 없습니다.",
  target_closed: "선택한 창이 닫혔습니다. 열려 있는 창을 다시 선택해 주세요.",
  unsupported_platform: "이 빌드는 macOS 14.2 이상 Apple Silicon에서만 캡처를 지원합니다.",
  unsupported_system_version: "이 빌드는 macOS 14.2 이상 Apple Silicon에서만 캡처를 지원합니다.",
  invalid_target: "요청한 유형과 다른 대상을 선택했습니다. 창 또는 디스플레이를 다시 선택해 주세요.",
  file_write_failed: "캡처는 완료했지만 PNG를 안전하게 저장하지 못했습니다.",
  disk_full: "디스크 공간이 부족해 PNG와 journal을 안전하게 저장할 수 없습니다.",
  input_monitoring_unavailable: "Input Monitoring을 사용할 수 없어 수동 Step 모드로 전환했습니다.",
  invalid_state: "현재 녹화 상태에서는 이 작업을 실행할 수 없습니다.",
  capture_failed: "ScreenCaptureKit이 이미지를 만들지 못했습니다. 대상과 권한을 확인해 주세요.",
};

export function captureHeadline(code: string): string {
  return HEADLINES[code as CaptureFailureCode] ?? HEADLINES.capture_failed;
}

export const CLOUD_HEADLINE = "클라우드 연결 또는 업로드를 완료하지 못했습니다.";
