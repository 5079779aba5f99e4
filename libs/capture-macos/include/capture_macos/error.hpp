#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace capture_macos {

// The capture layer's error. Its text is what the user finally reads as a failure message.
class MacCaptureError {
 public:
  enum class Kind : std::uint8_t {
    PickerCancelled,
    TargetKindMismatch,
    PermissionDenied,
    TargetClosed,
    Failed,
    EventTapUnavailable,
  };

  static MacCaptureError picker_cancelled() { return MacCaptureError(Kind::PickerCancelled, {}); }
  static MacCaptureError target_kind_mismatch() { return MacCaptureError(Kind::TargetKindMismatch, {}); }
  static MacCaptureError permission_denied() { return MacCaptureError(Kind::PermissionDenied, {}); }
  static MacCaptureError target_closed() { return MacCaptureError(Kind::TargetClosed, {}); }
  static MacCaptureError failed(std::string text) { return MacCaptureError(Kind::Failed, std::move(text)); }
  static MacCaptureError event_tap_unavailable() { return MacCaptureError(Kind::EventTapUnavailable, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string text() const;

  friend bool operator==(const MacCaptureError&, const MacCaptureError&) = default;

 private:
  MacCaptureError(Kind kind, std::string failed_text) : kind_(kind), failed_text_(std::move(failed_text)) {}

  Kind kind_;
  std::string failed_text_;  // only for Failed
};

// Turns a text of the screen-capture service into one of the variants.
MacCaptureError classify_capture_error(std::string_view message);

// What a listing of the shareable content answers when the display did not answer it in time
// (another client holding the server grabbed, say). It says nothing of whether the target is
// still there.
inline constexpr std::string_view kShareableContentTimedOut = "shareable content timed out";
[[nodiscard]] bool went_unanswered(const MacCaptureError& error);

}  // namespace capture_macos
