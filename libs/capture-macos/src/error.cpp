#include "capture_macos/error.hpp"

#include "ascii.hpp"

namespace capture_macos {

std::string MacCaptureError::text() const {
  switch (kind_) {
    case Kind::PickerCancelled: return "capture picker cancelled";
    case Kind::TargetKindMismatch: return "picker returned a different target kind";
    case Kind::PermissionDenied: return "capture permission denied";
    case Kind::TargetClosed: return "selected target is closed";
    case Kind::Failed: return failed_text_;
    case Kind::EventTapUnavailable: return "input monitoring event tap unavailable";
  }
  return failed_text_;
}

MacCaptureError classify_capture_error(std::string_view message) {
  const std::string lowered = detail::ascii_lower(message);
  const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (has("permission") || has("not authorized")) return MacCaptureError::permission_denied();
  if (has("window") && (has("closed") || has("invalid"))) return MacCaptureError::target_closed();
  return MacCaptureError::failed(std::string(message));
}

bool went_unanswered(const MacCaptureError& error) {
  return error.kind() == MacCaptureError::Kind::Failed && error.text() == kShareableContentTimedOut;
}

}  // namespace capture_macos
