#pragma once

// The capture support and permission commands, and the error record of every capture
// command outside the engines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"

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

using CommandResult = base::Result<void, CaptureCommandError>;

// The page reads the capture services' vocabulary: the platform and system version are those
// the stored files and the page were made for, whatever serves them here.
struct CaptureSupport {
  std::string platform = "macos";
  bool supported = false;
  std::string minimum_system_version = "14.2";
  bool screen_recording_granted = false;
  bool input_monitoring_granted = false;
  bool accessibility_granted = false;
  std::vector<std::string> targets{"window", "display"};
};

void write_json(json::Writer& out, const CaptureSupport& support);

enum class PermissionState : std::uint8_t { Granted, NotGranted, Unsupported };

struct InputMonitoringSetup {
  std::optional<std::string> app_bundle_path;
  bool bundle_available = false;
  bool request_granted = false;
};

void write_json(json::Writer& out, const InputMonitoringSetup& setup);

CaptureSupport capture_support(capture_macos::Permissions& permissions);
CommandResult open_privacy_settings(std::string_view pane);
CommandResult open_screen_recording_settings();
base::Result<bool, CaptureCommandError> request_accessibility_permission(capture_macos::Permissions& permissions);
base::Result<InputMonitoringSetup, CaptureCommandError> prepare_input_monitoring_setup(
    capture_macos::Permissions& permissions);
PermissionState request_screen_recording_permission(capture_macos::Permissions& permissions);

}  // namespace velotra_desktop_lib
