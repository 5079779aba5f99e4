/*
 * Maps smart-capture statuses to fixed lowercase words and reads them back. It also turns I/O
 * messages and macOS capture errors into failure records, each holding a code, a message and a
 * recovery hint. Statuses, failures and session snapshots are written as JSON objects, with the
 * snapshot writer nesting the status and failure writers. to_string indexes the word table by the
 * enum's underlying value, so the table's order must follow the enumerators'.
 */
#include "smart_capture/records.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

constexpr std::array<std::string_view, 6> kStatusWords = {"ready",      "recording", "paused",
                                                          "finalizing", "completed", "failed"};
constexpr json::EnumSpec kStatusSpec{"enum SmartCaptureStatus", kStatusWords};

}  // namespace

std::string_view to_string(SmartCaptureStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

SmartCaptureFailure SmartCaptureFailure::io(std::string message) {
  // Disk-full is recognised only by message text. Either phrase selects the "free_space" recovery;
  // anything else becomes "file_write_failed" with "retry".
  const bool full = message.find("No space left") != std::string::npos ||
                    message.find("os error 28") != std::string::npos;
  if (full) return SmartCaptureFailure{"disk_full", std::move(message), "free_space"};
  return SmartCaptureFailure{"file_write_failed", std::move(message), "retry"};
}

// Routed through io, so a closed channel reports as file_write_failed with retry, because its text
// holds neither disk-full phrase.
SmartCaptureFailure SmartCaptureFailure::closed_channel() { return io("sending on a closed channel"); }

SmartCaptureFailure SmartCaptureFailure::capture(const capture_macos::MacCaptureError& error) {
  using Kind = capture_macos::MacCaptureError::Kind;
  switch (error.kind()) {
    case Kind::PickerCancelled: return {"picker_cancelled", error.text(), "choose_again"};
    case Kind::TargetKindMismatch: return {"invalid_target", error.text(), "choose_again"};
    case Kind::PermissionDenied: return {"permission_denied", error.text(), "open_settings"};
    case Kind::TargetClosed: return {"target_closed", error.text(), "choose_again"};
    case Kind::Failed: return {"capture_failed", error.text(), "retry"};
    case Kind::EventTapUnavailable: return {"input_monitoring_unavailable", error.text(), "manual_mode"};
  }
  // Reached only when the kind holds a value outside the listed cases. It reports a generic
  // capture failure with retry.
  return {"capture_failed", error.text(), "retry"};
}

SmartCaptureFailure SmartCaptureFailure::invalid_state(std::string message) {
  return SmartCaptureFailure{"invalid_state", std::move(message), "retry"};
}

void write_json(json::Writer& out, SmartCaptureStatus status) { out.string(to_string(status)); }

void write_json(json::Writer& out, const SmartCaptureFailure& failure) {
  out.begin_object();
  out.key("code");
  out.string(failure.code);
  out.key("message");
  out.string(failure.message);
  out.key("recovery");
  out.string(failure.recovery);
  out.end_object();
}

// Keys appear in this order in the output object. lastStepType and lastError are written as null
// when empty, and lastAssetPath goes through optional_string.
void write_json(json::Writer& out, const SmartCaptureSnapshot& s) {
  out.begin_object();
  out.key("sessionId");
  out.string(s.session_id);
  out.key("status");
  write_json(out, s.status);
  out.key("targetKind");
  capture_domain::write_json(out, s.target_kind);
  out.key("canvas");
  capture_domain::write_json(out, s.canvas);
  out.key("assetCount");
  out.u64(s.asset_count);
  out.key("stepCount");
  out.u64(s.step_count);
  out.key("lastStepType");
  if (s.last_step_type) {
    capture_protocol::write_json(out, *s.last_step_type);
  } else {
    out.null();
  }
  out.key("automaticSteps");
  out.boolean(s.automatic_steps);
  out.key("accessibilityGranted");
  out.boolean(s.accessibility_granted);
  out.key("directory");
  out.string(s.directory);
  out.key("lastAssetPath");
  out.optional_string(s.last_asset_path);
  out.key("lastError");
  if (s.last_error) {
    write_json(out, *s.last_error);
  } else {
    out.null();
  }
  out.end_object();
}

base::Result<SmartCaptureStatus, json::Error> read_smart_capture_status(const json::Value& value) {
  SmartCaptureStatus out{};
  // When the value is not one of the table's words, the reader's error is passed on and the
  // default-initialised out is discarded.
  if (auto r = json::read_enum_into(value, kStatusSpec, out); !r) return base::fail(r.error());
  return out;
}

}  // namespace velotra_desktop_lib::smart_capture
