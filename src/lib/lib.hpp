#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"
#include "platform/opener.hpp"
#include "shell/shell.hpp"
#include "smart_capture/host.hpp"

namespace json {
class Writer;
}

namespace velotra_desktop_lib {

// ---- Start-up ----------------------------------------------------------------------------

// What start-up takes from outside; tests give a fake shell and capture backend.
struct RunOptions {
  std::vector<std::string> args;  // the process arguments after the program name
  std::shared_ptr<shell::Backend> shell_backend;
  capture_macos::Backends capture_backends;
  // Where every deep link goes; the cloud link takes them once it exists.
  std::function<void(const shell::App&, const std::string& url)> accept_deep_link;
  // Files and links handed to the desktop; the freedesktop opener when empty.
  std::shared_ptr<platform::Opener> opener;
  // Milliseconds since the epoch for the one-shot captures; the system clock when empty.
  std::function<base::Result<std::uint64_t, std::string>()> wall_clock;
};

// The shell's own backend and the capture backend of this machine.
RunOptions default_run_options(std::vector<std::string> args);

// Assembles the app and runs its loop; answers the exit code (101 when start-up fails).
int run_with(RunOptions options);

// The process entry's one call: run_with(default_run_options(args)), then exit with its code.
[[noreturn]] void run(std::vector<std::string> args);

// The application context: configuration, page assets, script hashes.
base::Result<shell::Context, std::string> build_context();

// The engine's view of the application and what the commands outside the engines use,
// held as application state.
struct EngineHost {
  smart_capture::AppHandle handle;
  std::shared_ptr<platform::Opener> opener;
  std::string service_origin;  // the web editor's scheme and host, no trailing slash
  std::function<base::Result<std::uint64_t, std::string>()> wall_clock;
};

// The capture layer's backends for this machine: X11 when it can serve, else the null ones.
capture_macos::Backends select_capture_backends();

// ---- Setup, run and window events, deep links ---------------------------------------------

struct DeepLinkIntake {
  std::function<void(const shell::App&, const std::string& url)> accept;
};

shell::Result<void> setup_app(shell::App& app);
void handle_run_event(const shell::App& app, shell::RunEvent& event);
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);
void handle_deep_link_urls(const shell::App& app, const std::string& payload_json);

// An absolute URL in its serialized form (scheme lower-cased), or nothing when the text is
// not one.
std::optional<std::string> serialize_absolute_url(std::string_view text);

// ---- Commands ------------------------------------------------------------------------------

// Routes the page's named commands; false for a name it does not know.
bool dispatch_command(const shell::App& app, shell::Invoke& call);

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

struct CaptureSupport {
  bool supported = false;
  bool screen_recording_granted = false;
  bool input_monitoring_granted = false;
  bool accessibility_granted = false;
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
