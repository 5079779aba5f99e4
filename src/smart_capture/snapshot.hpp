#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capture_domain/values.hpp"
#include "capture_macos/error.hpp"
#include "capture_protocol/manifest.hpp"

namespace json {
class Writer;
class Value;
struct Error;
}  // namespace json

namespace velotra_desktop_lib::smart_capture {

// The numbers index tables (the menu bar's labels), so the order is fixed.
enum class SmartCaptureStatus : std::uint8_t {
  Ready = 0,
  Recording = 1,
  Paused = 2,
  Finalizing = 3,
  Completed = 4,
  Failed = 5,
};

std::string_view to_string(SmartCaptureStatus status);

// The error record of every fallible capture operation; code and recovery are constants.
struct SmartCaptureFailure {
  std::string_view code;
  std::string message;
  std::string_view recovery;

  // A file, JSON-writer, PNG-encoder or channel error text: "disk_full" when the disk is
  // full, "file_write_failed" otherwise.
  static SmartCaptureFailure io(std::string message);
  // The send error of a worker channel whose receiver has gone.
  static SmartCaptureFailure closed_channel();
  static SmartCaptureFailure capture(const capture_macos::MacCaptureError& error);
  static SmartCaptureFailure invalid_state(std::string message);

  friend bool operator==(const SmartCaptureFailure&, const SmartCaptureFailure&) = default;
};

struct SmartCaptureSnapshot {
  std::string session_id;
  SmartCaptureStatus status = SmartCaptureStatus::Ready;
  capture_domain::TargetKind target_kind = capture_domain::TargetKind::Window;
  capture_domain::PixelSize canvas;
  std::uint64_t asset_count = 0;
  std::uint64_t step_count = 0;
  std::optional<capture_protocol::NativeStepType> last_step_type;
  bool automatic_steps = false;
  bool accessibility_granted = false;
  std::string directory;  // valid UTF-8 (ill-formed bytes replaced)
  std::optional<std::string> last_asset_path;
  std::optional<SmartCaptureFailure> last_error;
  friend bool operator==(const SmartCaptureSnapshot&, const SmartCaptureSnapshot&) = default;
};

void write_json(json::Writer& out, SmartCaptureStatus status);
void write_json(json::Writer& out, const SmartCaptureFailure& failure);
void write_json(json::Writer& out, const SmartCaptureSnapshot& snapshot);

base::Result<SmartCaptureStatus, json::Error> read_smart_capture_status(const json::Value& value);

}  // namespace velotra_desktop_lib::smart_capture
