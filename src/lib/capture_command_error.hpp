/*
 * Declares the error record of capture commands run outside the engines: a message, a suggested
 * recovery and a classifying code. It defaults to a retryable capture failure, and write_json
 * serializes it.
 */
#pragma once

#include <cstdint>
#include <string>

namespace json {
class Writer;
}

namespace velotra_desktop_lib {

// The error record of the capture commands outside the engines.
enum class CaptureErrorCode : std::uint8_t {
  UnsupportedPlatform,
  UnsupportedSystemVersion,
  PermissionDenied,
  PickerCancelled,
  InvalidTarget,
  TargetClosed,
  CaptureFailed,
  FileWriteFailed,
};

enum class Recovery : std::uint8_t { None, OpenSettings, Retry, ChooseAgain };

struct CaptureCommandError {
  std::string message;
  Recovery recovery = Recovery::Retry;
  CaptureErrorCode code = CaptureErrorCode::CaptureFailed;
};

void write_json(json::Writer& out, const CaptureCommandError& error);

}  // namespace velotra_desktop_lib
