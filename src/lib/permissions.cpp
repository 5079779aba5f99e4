/*
 * Writes capture command errors, capture support and input-monitoring setup records as JSON
 * through field tables, and answers the permission commands on this system. Permission checks and
 * requests go to the given capture_macos::Permissions object. Opening settings works only for the
 * accessibility pane, by starting the first desktop accessibility-settings program found on PATH
 * as a detached process. Other settings requests fail with the system's "no such file" text. Every
 * error is built by failed, which gives CaptureFailed with Retry recovery and joins a fixed prefix
 * to the system text.
 */
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/system_error.hpp"
#include "capture_macos/permissions.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "lib/permissions.hpp"
#include "platform/process.hpp"

namespace velotra_desktop_lib {

namespace {

// Names are in the order of the CaptureErrorCode enumerators, so keep the two in step when either
// changes.
constexpr std::array<std::string_view, 8> kCodes = {"unsupported_platform", "unsupported_system_version",
                                                    "permission_denied",    "picker_cancelled",
                                                    "invalid_target",       "target_closed",
                                                    "capture_failed",       "file_write_failed"};
// In the order of the Recovery enumerators; change both together.
constexpr std::array<std::string_view, 4> kRecoveries = {"none", "open_settings", "retry", "choose_again"};

// The JSON keys are the camelCase names the page reads; code and recovery are written through
// their name tables.
constexpr auto kCaptureCommandError = json::record<CaptureCommandError>(
    "struct CaptureCommandError",
    json::field("code", &CaptureCommandError::code, json::EnumSpec{"enum CaptureErrorCode", kCodes}),
    json::field("message", &CaptureCommandError::message),
    json::field("recovery", &CaptureCommandError::recovery, json::EnumSpec{"enum Recovery", kRecoveries}));

constexpr auto kInputMonitoringSetup = json::record<InputMonitoringSetup>(
    "struct InputMonitoringSetup", json::field("appBundlePath", &InputMonitoringSetup::app_bundle_path),
    json::field("bundleAvailable", &InputMonitoringSetup::bundle_available),
    json::field("requestGranted", &InputMonitoringSetup::request_granted));

constexpr auto kCaptureSupport =
    json::record<CaptureSupport>("struct CaptureSupport", json::field("platform", &CaptureSupport::platform),
                                 json::field("supported", &CaptureSupport::supported),
                                 json::field("minimumSystemVersion", &CaptureSupport::minimum_system_version),
                                 json::field("screenRecordingGranted", &CaptureSupport::screen_recording_granted),
                                 json::field("inputMonitoringGranted", &CaptureSupport::input_monitoring_granted),
                                 json::field("accessibilityGranted", &CaptureSupport::accessibility_granted),
                                 json::field("targets", &CaptureSupport::targets));

// Every error from this file comes from here, so the page always sees CaptureFailed with Retry
// recovery and a message of prefix plus system text.
CaptureCommandError failed(std::string_view prefix, const std::string& system_text) {
  return CaptureCommandError{std::string(prefix) + system_text, Recovery::Retry, CaptureErrorCode::CaptureFailed};
}

// This system has no System Settings with privacy panes: starting its opener fails the way
// starting a program that is not there fails.
std::string missing_opener_text() { return base::system_error_text(ENOENT); }

// Splits PATH on ':' and checks each non-empty entry for an executable of that name. For
// "/usr/bin::/bin" it tries /usr/bin/prog, skips the empty entry, then tries /bin/prog. Looping
// while at <= size also checks the entry after the last colon. An unset PATH gives false.
bool in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string_view all(path);
  for (std::size_t at = 0; at <= all.size();) {
    const auto end = std::min(all.find(':', at), all.size());
    const std::string dir(all.substr(at, end - at));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The desktop's own accessibility settings, where one is installed.
std::optional<std::vector<std::string>> accessibility_settings() {
  // Tried in this order; the first program found on PATH wins, with its arguments.
  const std::array<std::vector<std::string>, 3> known = {
      {{"gnome-control-center", "universal-access"}, {"xfce4-accessibility-settings"}, {"mate-at-properties"}}};
  for (const auto& argv : known) {
    if (in_path(argv.front())) return argv;
  }
  return std::nullopt;
}

// Starts the program without waiting for it; only a failure to start is reported, as a capture
// error carrying the spawn error text.
CommandResult open_accessibility_settings(const std::vector<std::string>& argv) {
  if (auto started = platform::spawn_detached(argv); !started) {
    return base::fail(failed("개인정보 보호 설정을 열 수 없습니다: ", started.error()));
  }
  return {};
}

}  // namespace

void write_json(json::Writer& out, const CaptureCommandError& error) { kCaptureCommandError.write(out, error); }

void write_json(json::Writer& out, const CaptureSupport& support) { kCaptureSupport.write(out, support); }

void write_json(json::Writer& out, const InputMonitoringSetup& setup) { kInputMonitoringSetup.write(out, setup); }

// Only the support flag and the three grant flags come from the backend; platform, minimum version
// and targets keep the struct's defaults.
CaptureSupport capture_support(capture_macos::Permissions& permissions) {
  const auto flags = capture_macos::read_permissions(permissions);
  CaptureSupport out;
  // The system check here is whether the capture backend can serve at all.
  out.supported = !permissions.unavailable_reason().has_value();
  out.screen_recording_granted = flags.screen_recording;
  out.input_monitoring_granted = flags.input_monitoring;
  out.accessibility_granted = flags.accessibility;
  return out;
}

// Only the "Privacy_Accessibility" pane can open, and only when a known settings program is
// installed; any other pane name, or no program, fails with the missing-opener text.
CommandResult open_privacy_settings(std::string_view pane) {
  if (pane == "Privacy_Accessibility") {
    if (auto argv = accessibility_settings()) return open_accessibility_settings(*argv);
  }
  return base::fail(failed("개인정보 보호 설정을 열 수 없습니다: ", missing_opener_text()));
}

// Fails on every call; there is no screen recording pane to open here.
CommandResult open_screen_recording_settings() {
  return base::fail(failed("화면 기록 설정을 열 수 없습니다: ", missing_opener_text()));
}

// Answers true when the trust request grants at once. Otherwise it opens the accessibility
// settings where a program exists and answers false; an error comes back only when that program
// fails to start.
base::Result<bool, CaptureCommandError> request_accessibility_permission(capture_macos::Permissions& permissions) {
  if (permissions.request_accessibility_trust()) return true;
  // Where the desktop has no accessibility settings, the switch that was just set is all there
  // is to ask for: nothing failed to start.
  if (auto argv = accessibility_settings()) {
    if (auto opened = open_accessibility_settings(*argv); !opened) return base::fail(opened.error());
  }
  return false;
}

base::Result<InputMonitoringSetup, CaptureCommandError> prepare_input_monitoring_setup(
    capture_macos::Permissions& permissions) {
  InputMonitoringSetup out;
  out.request_granted = permissions.request_listen_event_access();
  // The listen-event request is made before this, so its answer is already taken even when opening
  // the settings fails and the error is returned instead.
  if (auto opened = open_privacy_settings("Privacy_ListenEvent"); !opened) return base::fail(opened.error());
  // There are no app bundles on this system to reveal.
  return out;
}

// Maps the request's answer to Granted or NotGranted; Unsupported is not produced here.
PermissionState request_screen_recording_permission(capture_macos::Permissions& permissions) {
  return permissions.request_screen_capture_access() ? PermissionState::Granted : PermissionState::NotGranted;
}

}  // namespace velotra_desktop_lib
