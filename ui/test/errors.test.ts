import { describe, expect, it } from "vitest";
import { readCaptureFailure, readCloudError, validate, SchemaError } from "../src/errors";
import { CompanionSnapshot, SmartCaptureSnapshot } from "../src/schemas";
import { companion, snapshot } from "./fixtures";

describe("readCaptureFailure", () => {
  it.each<[string, unknown, object]>([
    ["a capture record, extra keys dropped",
      { code: "disk_full", message: "디스크 공간 부족", recovery: "free_space", detail: 1 },
      { code: "disk_full", message: "디스크 공간 부족", recovery: "free_space" }],
    ["a command error record", { code: "picker_cancelled", message: "캡처 대상 선택을 취소했습니다.", recovery: "choose_again" },
      { code: "picker_cancelled", message: "캡처 대상 선택을 취소했습니다.", recovery: "choose_again" }],
    ["a plain-text refusal", "녹화 중에는 pairing을 초기화할 수 없습니다.",
      { code: "capture_failed", message: "녹화 중에는 pairing을 초기화할 수 없습니다.", recovery: "retry" }],
    ["an invalid-argument text", "invalid args `target` for command `select_smart_capture_target`: unknown variant",
      { code: "capture_failed", message: "invalid args `target` for command `select_smart_capture_target`: unknown variant", recovery: "retry" }],
    ["an Error", new Error("native bridge is not available"),
      { code: "capture_failed", message: "native bridge is not available", recovery: "retry" }],
    ["a code outside the union, as JSON text", { code: "boom", message: "x", recovery: "retry" },
      { code: "capture_failed", message: '{"code":"boom","message":"x","recovery":"retry"}', recovery: "retry" }],
    ["a cloud record", { code: "local_io_failed", message: "x", retryable: true },
      { code: "capture_failed", message: '{"code":"local_io_failed","message":"x","retryable":true}', recovery: "retry" }],
    ["null", null, { code: "capture_failed", message: "null", recovery: "retry" }],
  ])("%s", (_name, value, expected) => {
    expect(readCaptureFailure(value)).toEqual(expected);
  });
});

describe("readCloudError", () => {
  it.each<[string, unknown, object]>([
    ["a cloud record", { code: "hash_mismatch", message: "해시 불일치", retryable: false },
      { code: "hash_mismatch", message: "해시 불일치", retryable: false }],
    ["a cloud record with an extra key", { code: "hash_mismatch", message: "m", retryable: false, at: 1 },
      { code: "cloud_failed", message: '{"code":"hash_mismatch","message":"m","retryable":false,"at":1}', retryable: true }],
    ["a retryable given as text", { code: "x", message: "m", retryable: "true" },
      { code: "cloud_failed", message: '{"code":"x","message":"m","retryable":"true"}', retryable: true }],
    ["a plain text", "Command open_marqen_url not found",
      { code: "cloud_failed", message: "Command open_marqen_url not found", retryable: true }],
    ["an Error", new Error("Native step step-0000 references an unknown asset"),
      { code: "cloud_failed", message: "Native step step-0000 references an unknown asset", retryable: true }],
  ])("%s", (_name, value, expected) => {
    expect(readCloudError(value)).toEqual(expected);
  });
});

describe("schema failures", () => {
  it("carry the schema's issue list as their message, which the readers keep", () => {
    let error: unknown;
    try {
      validate(CompanionSnapshot, companion({ sessionId: null, surprise: 1 }));
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(SchemaError);
    const record = readCaptureFailure(error);
    expect(record.code).toBe("capture_failed");
    expect(record.message).toMatch(/sessionId/);
    expect(record.message).toMatch(/surprise/);
    expect(readCloudError(error).message).toBe(record.message);
  });

  // The page shows this text as it is, so each kind of issue must read in English, word for word.
  it.each<[string, Parameters<typeof validate>[0], unknown, string[]]>([
    ["a companion snapshot", CompanionSnapshot, companion({ sessionId: null, pairingCode: "ab", acceptedEvents: -1, surprise: 1 }), [
      '✖ Unrecognized key: "surprise"',
      "✖ Invalid input: expected string, received null\n  → at sessionId",
      "✖ Too small: expected string to have >=32 characters\n  → at pairingCode",
      "✖ Too small: expected number to be >=0\n  → at acceptedEvents",
    ]],
    ["a capture snapshot", SmartCaptureSnapshot, snapshot({ canvas: { width: 0, height: 1.5 }, lastAssetPath: "", status: "stopped" }), [
      "✖ Too small: expected string to have >=1 characters\n  → at lastAssetPath",
      '✖ Invalid option: expected one of "ready"|"recording"|"paused"|"finalizing"|"completed"|"failed"\n  → at status',
      "✖ Too small: expected number to be >0\n  → at canvas.width",
      "✖ Invalid input: expected int, received number\n  → at canvas.height",
    ]],
  ])("list the issues of %s in English", (_name, schema, value, lines) => {
    expect(() => validate(schema, value)).toThrow(expect.objectContaining({ name: "SchemaError", message: lines.join("\n") }));
  });
});
