#pragma once

// The commands the page reaches through the dispatcher, beside start-up and the capture
// command error they answer with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"
#include "lib/capture_command_error.hpp"
#include "shell/shell.hpp"

namespace json {
class Writer;
}

namespace velotra_desktop_lib {

// ---- Commands ------------------------------------------------------------------------------

// Routes the page's named commands; false for a name it does not know.
bool dispatch_command(const shell::App& app, shell::Invoke& call);
// The names dispatch_command answers, sorted.
std::vector<std::string_view> routed_commands();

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

using CommandResult = base::Result<void, CaptureCommandError>;

CaptureSupport capture_support(capture_macos::Permissions& permissions);
CommandResult open_privacy_settings(std::string_view pane);
CommandResult open_screen_recording_settings();
base::Result<bool, CaptureCommandError> request_accessibility_permission(capture_macos::Permissions& permissions);
base::Result<InputMonitoringSetup, CaptureCommandError> prepare_input_monitoring_setup(
    capture_macos::Permissions& permissions);
PermissionState request_screen_recording_permission(capture_macos::Permissions& permissions);

}  // namespace velotra_desktop_lib
