#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture_devices/device.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"

namespace capture_devices {

inline constexpr std::string_view kDefaultXcrunPath = "/usr/bin/xcrun";
inline constexpr std::string_view kDefaultPlistBuddyPath = "/usr/libexec/PlistBuddy";

// What the device library reads of the world around it: the environment (ANDROID_SDK_ROOT,
// ANDROID_HOME, HOME, PATH, TMPDIR) and where the simulator tools live. Injected so tests
// run fake tools under a fake HOME and PATH.
class DeviceEnvironment {
 public:
  virtual ~DeviceEnvironment() = default;
  // The variable's value as set (possibly empty), or none when it is not set.
  [[nodiscard]] virtual std::optional<std::string> variable(std::string_view name) const = 0;
  [[nodiscard]] virtual platform::Path xcrun_path() const = 0;
  [[nodiscard]] virtual platform::Path plist_buddy_path() const = 0;
};

// The process's own environment, read at each call, and the given tool paths.
std::shared_ptr<DeviceEnvironment> system_environment(
    platform::Path xcrun = platform::Path(kDefaultXcrunPath),
    platform::Path plist_buddy = platform::Path(kDefaultPlistBuddyPath));

// A tool that ran and exited unsuccessfully: "device is not available" when its error text
// says the device is unknown, else CommandFailed with that text or the exit status.
DeviceCaptureError command_error(const platform::ProcessOutput& output);
// The Io error of a system error text ("No such file or directory (os error 2)").
DeviceCaptureError io_error(std::string_view system_error_text);

}  // namespace capture_devices
