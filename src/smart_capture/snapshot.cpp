/*
 * Writes capture statuses, failures and snapshots as JSON, reads a status back, and maps error
 * sources onto failure records. One word table, indexed by the enum's numeric value, serves
 * to_string, the writer and the reader. The table order must therefore follow the enum order. Each
 * failure factory picks a constant code and recovery word. io chooses between a full disk and any
 * other write failure by searching the message text. Records are written through field tables
 * whose order fixes the JSON key order.
 */
#include "smart_capture/snapshot.hpp"

#include <array>

#include "json/record.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

// Entry i is the word for status value i, so "ready" is 0 and "failed" is 5.
constexpr std::array<std::string_view, 6> kStatusWords = {"ready",      "recording", "paused",
                                                          "finalizing", "completed", "failed"};
constexpr json::EnumSpec kStatusSpec{"enum SmartCaptureStatus", kStatusWords};

constexpr auto kFailure = json::record<SmartCaptureFailure>(
    "struct SmartCaptureFailure", json::field("code", &SmartCaptureFailure::code),
    json::field("message", &SmartCaptureFailure::message), json::field("recovery", &SmartCaptureFailure::recovery));

// Keys are written in this order. Empty optionals come out as null, as the test expects for
// lastStepType and lastError.
constexpr auto kSnapshot = json::record<SmartCaptureSnapshot>(
    "struct SmartCaptureSnapshot", json::field("sessionId", &SmartCaptureSnapshot::session_id),
    json::field("status", &SmartCaptureSnapshot::status), json::field("targetKind", &SmartCaptureSnapshot::target_kind),
    json::field("canvas", &SmartCaptureSnapshot::canvas), json::field("assetCount", &SmartCaptureSnapshot::asset_count),
    json::field("stepCount", &SmartCaptureSnapshot::step_count),
    json::field("lastStepType", &SmartCaptureSnapshot::last_step_type),
    json::field("automaticSteps", &SmartCaptureSnapshot::automatic_steps),
    json::field("accessibilityGranted", &SmartCaptureSnapshot::accessibility_granted),
    json::field("directory", &SmartCaptureSnapshot::directory),
    json::field("lastAssetPath", &SmartCaptureSnapshot::last_asset_path),
    json::field("lastError", &SmartCaptureSnapshot::last_error));

}  // namespace

// Example: Paused has value 2 and gives "paused".
std::string_view to_string(SmartCaptureStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

SmartCaptureFailure SmartCaptureFailure::io(std::string message) {
  // This is a case-sensitive substring search. "no space left" in lower case does not match. "os
  // error 280" does match, because it contains "os error 28".
  const bool full =
      message.find("No space left") != std::string::npos || message.find("os error 28") != std::string::npos;
  if (full) return SmartCaptureFailure{"disk_full", std::move(message), "free_space"};
  return SmartCaptureFailure{"file_write_failed", std::move(message), "retry"};
}

// This goes through io. The text matches neither disk-full pattern, so the result is
// file_write_failed with "retry".
SmartCaptureFailure SmartCaptureFailure::closed_channel() { return io("sending on a closed channel"); }

SmartCaptureFailure SmartCaptureFailure::capture(const capture_macos::MacCaptureError& error) {
  using Kind = capture_macos::MacCaptureError::Kind;
  // Each kind maps to a fixed code and recovery action, and the message is the error's own text.
  switch (error.kind()) {
    case Kind::PickerCancelled: return {"picker_cancelled", error.text(), "choose_again"};
    case Kind::TargetKindMismatch: return {"invalid_target", error.text(), "choose_again"};
    case Kind::PermissionDenied: return {"permission_denied", error.text(), "open_settings"};
    case Kind::TargetClosed: return {"target_closed", error.text(), "choose_again"};
    case Kind::Failed: return {"capture_failed", error.text(), "retry"};
    case Kind::EventTapUnavailable: return {"input_monitoring_unavailable", error.text(), "manual_mode"};
  }
  // This is reached only for a kind value outside the listed cases, which is treated like Failed.
  return {"capture_failed", error.text(), "retry"};
}

SmartCaptureFailure SmartCaptureFailure::invalid_state(std::string message) {
  return SmartCaptureFailure{"invalid_state", std::move(message), "retry"};
}

// A status is written as its word, never as its number.
void write_json(json::Writer& out, SmartCaptureStatus status) { out.string(to_string(status)); }

void write_json(json::Writer& out, const SmartCaptureFailure& failure) { kFailure.write(out, failure); }
void write_json(json::Writer& out, const SmartCaptureSnapshot& snapshot) { kSnapshot.write(out, snapshot); }

base::Result<SmartCaptureStatus, json::Error> read_smart_capture_status(const json::Value& value) {
  return json::read_enum_as<SmartCaptureStatus>(value, kStatusSpec);
}

}  // namespace velotra_desktop_lib::smart_capture
