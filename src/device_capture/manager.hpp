#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "capture_devices/device.hpp"
#include "capture_devices/screenshot.hpp"
#include "capture_devices/tools.hpp"
#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "platform/file_system.hpp"
#include "platform/png.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::device_capture {

inline constexpr std::string_view kDeviceManagerLock = "device manager lock";
inline constexpr std::string_view kDeviceSessionTitle = "Velotra Device Capture";

using smart_capture::Fallible;
using smart_capture::SmartCaptureFailure;
using smart_capture::SmartCaptureSnapshot;
using smart_capture::SmartCaptureStatus;

// One screenshot of the target; blocks until the tools it runs have exited.
using DeviceCapture = std::function<capture_devices::DeviceResult<capture_devices::DeviceFrame>(
    const capture_devices::DeviceTarget& target, const std::optional<std::string>& custom_adb_path)>;

// capture_devices::capture_device on the given environment.
DeviceCapture device_capture_on(std::shared_ptr<capture_devices::DeviceEnvironment> env);

// What the device commands need of the application: where sessions live, the file seam, and
// the two reporters: the menu bar's device status and the page's "smart-capture-updated".
struct DeviceHost {
  std::shared_ptr<platform::FileSystem> files;
  std::function<base::Result<std::filesystem::path, std::string>()> app_data_dir;
  std::shared_ptr<smart_capture::StatusReporter> status;
  std::shared_ptr<smart_capture::PageEvents> events;
};

// A manual step's asset taken back when its step line cannot be journaled: the journal's
// length before the asset line, and the asset's file.
struct Takeback {
  std::uint64_t journal_length = 0;
  std::filesystem::path asset_file;
};

struct DeviceSession {
  capture_devices::DeviceTarget target;
  std::optional<std::string> custom_adb_path;
  capture_protocol::NativeSessionHeader header;
  std::filesystem::path directory;
  std::filesystem::path journal_path;
  std::vector<capture_protocol::NativeAsset> assets;
  std::vector<capture_protocol::NativeStep> steps;
  std::optional<std::chrono::steady_clock::time_point> last_capture_at;
  SmartCaptureStatus status = SmartCaptureStatus::Ready;
  // A takeback whose journal truncation failed. Until it succeeds the journal ends with an
  // asset line no step pairs, so the next command that journals finishes it first.
  std::optional<Takeback> pending_takeback;
  // A failed finalize whose "finalizing" line could not be cut back: the journal's length
  // before that line. Only "completed" may follow it, so a retried finalize goes on from it and
  // every other command that journals cuts it first.
  std::optional<std::uint64_t> pending_finalizing;
  // The session's frames follow each other on whichever command thread runs the step: the
  // encoder's buffers stay with the session, not with a thread. Used only under the operation
  // lock, and goes with the session.
  platform::PngEncoder png;

  [[nodiscard]] SmartCaptureSnapshot snapshot() const;
  // Sets the status and journals it; a failed append leaves the new status set.
  Fallible<void> transition(platform::FileSystem& fs, SmartCaptureStatus next);
};

// The device engine's one session slot, registered empty at start-up.
//
// Two locks, both fatal when poisoned ("device manager lock"). The operation lock lets one
// device command run at a time: it is held for a command's whole run (its tools, the spacing
// wait, its files and its fan-out), so the session's journal is written in command order. The
// slot lock guards the session itself and is held only to read or change it, never across a
// tool run or a file write, so a snapshot never waits behind a device. The session is changed
// only under both; its operation's holder may therefore read it under the operation lock alone.
// Order: operation, then slot.
class DeviceCaptureManager {
 public:
  // The device library's tools on the process's environment, and the real clock.
  DeviceCaptureManager();
  explicit DeviceCaptureManager(std::shared_ptr<capture_devices::DeviceEnvironment> env);
  DeviceCaptureManager(DeviceCapture capture, std::shared_ptr<smart_capture::EngineClock> clock);
  DeviceCaptureManager(const DeviceCaptureManager&) = delete;
  DeviceCaptureManager& operator=(const DeviceCaptureManager&) = delete;

  // Where the device tools are found and how long they may take (discovery's too).
  [[nodiscard]] const capture_devices::DeviceEnvironment& environment() const { return *env_; }

  struct Slot {
    std::optional<DeviceSession> session;
    bool selecting = false;  // a selection is capturing and writing its new session
  };

 private:
  struct Operation {};

  // The held session, looked up under a short span of the slot lock; null when none. Valid
  // while the caller holds the operation lock.
  DeviceSession* held_session();

  friend Fallible<SmartCaptureSnapshot> select_device_capture_target(const DeviceHost&, DeviceCaptureManager&,
                                                                     const capture_devices::DeviceTarget&,
                                                                     const std::optional<std::string>&);
  friend Fallible<SmartCaptureSnapshot> change_status(const DeviceHost&, DeviceCaptureManager&, SmartCaptureStatus,
                                                      SmartCaptureStatus, std::string_view);
  friend Fallible<SmartCaptureSnapshot> create_manual_device_step(const DeviceHost&, DeviceCaptureManager&);
  friend Fallible<SmartCaptureSnapshot> finalize_device_capture(const DeviceHost&, DeviceCaptureManager&);
  friend std::optional<SmartCaptureSnapshot> device_capture_snapshot(DeviceCaptureManager&);

  std::shared_ptr<capture_devices::DeviceEnvironment> env_;
  DeviceCapture capture_;
  std::shared_ptr<smart_capture::EngineClock> clock_;
  base::Guarded<Operation> operation_{kDeviceManagerLock};
  base::Guarded<Slot> slot_{kDeviceManagerLock};
};

// The commands. Each answers the session's snapshot or a failure record; all but select hold
// the operation lock for their whole run, the slot lock only briefly.
Fallible<SmartCaptureSnapshot> select_device_capture_target(const DeviceHost& app, DeviceCaptureManager& manager,
                                                            const capture_devices::DeviceTarget& target,
                                                            const std::optional<std::string>& custom_adb_path);
Fallible<SmartCaptureSnapshot> start_device_capture(const DeviceHost& app, DeviceCaptureManager& manager);
Fallible<SmartCaptureSnapshot> pause_device_capture(const DeviceHost& app, DeviceCaptureManager& manager);
Fallible<SmartCaptureSnapshot> resume_device_capture(const DeviceHost& app, DeviceCaptureManager& manager);
Fallible<SmartCaptureSnapshot> create_manual_device_step(const DeviceHost& app, DeviceCaptureManager& manager);
Fallible<SmartCaptureSnapshot> finalize_device_capture(const DeviceHost& app, DeviceCaptureManager& manager);
// The held session's snapshot, or none; emits nothing and never waits for a device command.
std::optional<SmartCaptureSnapshot> device_capture_snapshot(DeviceCaptureManager& manager);

// `from` to `to` with its record; refused with `refused` from any other status.
Fallible<SmartCaptureSnapshot> change_status(const DeviceHost& app, DeviceCaptureManager& manager,
                                             SmartCaptureStatus from, SmartCaptureStatus to, std::string_view refused);

// The menu bar's device status, then the page's event.
void emit_snapshot(const DeviceHost& app, const SmartCaptureSnapshot& snapshot);

// "target_closed"/"choose_again" for a device that is not available, else
// "capture_failed"/"retry"; the error's display text as message.
SmartCaptureFailure device_failure(const capture_devices::DeviceCaptureError& error);

// "step-native-0000": the number of steps the session held before, at least four digits.
std::string device_step_id(std::uint64_t steps_before);

}  // namespace velotra_desktop_lib::device_capture
