/*
 * Supports a device session: it builds a snapshot from the session's header, status and committed
 * assets and steps, journals status changes, tells the optional status and event sinks, maps
 * device capture errors to failures, formats step ids, and binds a capture function to a shared
 * device environment.
 */
#include "capture_devices/screenshot.hpp"
#include "device_capture/files.hpp"
#include "device_capture/manager.hpp"

namespace velotra_desktop_lib::device_capture {

namespace cd = capture_devices;

SmartCaptureSnapshot DeviceSession::snapshot() const {
  SmartCaptureSnapshot s;
  s.session_id = header.session_id;
  s.status = status;
  s.target_kind = capture_domain::TargetKind::Emulator;
  s.canvas = {header.canvas.width, header.canvas.height};
  s.asset_count = assets.size();
  s.step_count = steps.size();
  if (!steps.empty()) s.last_step_type = steps.back().step_type;
  s.directory = smart_capture::path_text(directory);
  if (!assets.empty()) s.last_asset_path = smart_capture::path_text(directory / assets.back().file_path);
  return s;
}

Fallible<void> DeviceSession::transition(platform::FileSystem& fs, SmartCaptureStatus next) {
  // The status changes in memory before the journal append, so it stays changed even if the append
  // fails.
  status = next;
  return append_journal(fs, journal_path, smart_capture::StateChanged{next});
}

void emit_snapshot(const DeviceHost& app, const SmartCaptureSnapshot& snapshot) {
  if (app.status) app.status->update_capture_status(snapshot.status);
  if (app.events) app.events->smart_capture_updated(snapshot);
}

SmartCaptureFailure device_failure(const cd::DeviceCaptureError& error) {
  // Only an unavailable device asks the user to choose again; every other error suggests a retry.
  if (error.kind == cd::DeviceCaptureError::Kind::NotAvailable) {
    return SmartCaptureFailure{"target_closed", error.display_text(), "choose_again"};
  }
  return SmartCaptureFailure{"capture_failed", error.display_text(), "retry"};
}

std::string device_step_id(std::uint64_t steps_before) {
  std::string digits = std::to_string(steps_before);
  // Zero-fills to at least four digits: 42 becomes "0042", and 10000 is kept whole.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "step-native-" + digits;
}

DeviceCapture device_capture_on(std::shared_ptr<cd::DeviceEnvironment> env) {
  // The lambda owns the shared environment, so the environment lives as long as the capture
  // function does.
  return [env = std::move(env)](const cd::DeviceTarget& target, const std::optional<std::string>& adb) {
    return cd::capture_device(*env, target, adb);
  };
}

}  // namespace velotra_desktop_lib::device_capture
