#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_devices/device.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"

namespace capture_devices {

inline constexpr std::string_view kDefaultXcrunPath = "/usr/bin/xcrun";
inline constexpr std::string_view kDefaultPlistBuddyPath = "/usr/libexec/PlistBuddy";

// How long each kind of tool run may take before its process group is killed and the run
// fails like a tool that exited unsuccessfully. Each is several times what a slow real device
// needs, so only a tool that hangs ever meets it.
struct ToolDeadlines {
  // "adb devices -l" and "simctl list": a cold adb starts its server first, a few seconds on a
  // slow machine (CoreSimulator's first list is as slow).
  std::chrono::milliseconds listing = std::chrono::seconds(20);
  // "exec-out screencap -p" and "simctl io ... screenshot": a full-resolution PNG of a
  // 1440x3200 device encodes on the device and crosses USB 2 in 1-3 s, slower over Wi-Fi.
  std::chrono::milliseconds screenshot = std::chrono::seconds(15);
  // "dumpsys input" and PlistBuddy: answered in well under a second; a failure only costs
  // the fallback orientation, so waiting long buys nothing.
  std::chrono::milliseconds query = std::chrono::seconds(5);
};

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
  [[nodiscard]] virtual ToolDeadlines deadlines() const { return {}; }
};

// The process's own environment, read at each call, and the given tool paths.
std::shared_ptr<DeviceEnvironment> system_environment(
    platform::Path xcrun = platform::Path(kDefaultXcrunPath),
    platform::Path plist_buddy = platform::Path(kDefaultPlistBuddyPath), ToolDeadlines deadlines = {});

// What of a tool's error output an error keeps: its last bytes, after kCutMarker when
// earlier ones were dropped.
inline constexpr std::size_t kKeptErrorBytes = 64 * 1024;
inline constexpr std::string_view kCutMarker = "…(cut) ";

// Runs a tool within its deadline, taking in at most `max_output_bytes` of its standard
// output and the last kKeptErrorBytes of its standard error.
platform::Result<platform::ProcessOutput> run_tool(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds deadline, std::size_t max_output_bytes);

// A tool that ran and exited unsuccessfully: "device is not available" when its error text
// says the device is unknown, else CommandFailed with that text or the exit status. One the
// runner ended (deadline, output limit) is CommandFailed with the reason, then its error text.
DeviceCaptureError command_error(const platform::ProcessOutput& output);
// The Io error of a system error text ("No such file or directory (os error 2)").
DeviceCaptureError io_error(std::string_view system_error_text);

}  // namespace capture_devices
