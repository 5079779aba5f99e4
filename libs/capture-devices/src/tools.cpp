/*
 * Supplies the process-backed DeviceEnvironment, a runner for external tools with a deadline and
 * an output cap, and the mapping from a finished tool's error output to a DeviceCaptureError.
 * system_environment returns a shared SystemEnvironment. That object reads variables from the
 * process environment at each call and returns the tool paths and deadlines fixed at construction.
 * command_error repairs and trims standard error and puts kCutMarker in front when the runner cut
 * it. It then sorts the result into CommandFailed or NotAvailable.
 */
#include "capture_devices/tools.hpp"

#include <cstdlib>
#include <utility>

#include "base/utf8.hpp"

namespace capture_devices {
namespace {

class SystemEnvironment final : public DeviceEnvironment {
 public:
  SystemEnvironment(platform::Path xcrun, platform::Path plist_buddy, ToolDeadlines deadlines)
      : xcrun_(std::move(xcrun)), plist_buddy_(std::move(plist_buddy)), deadlines_(deadlines) {}

  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override {
    // getenv runs at every call, so a later setenv in this process is seen. The std::string copy
    // supplies the null terminator that a string_view lacks.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  [[nodiscard]] platform::Path xcrun_path() const override { return xcrun_; }
  [[nodiscard]] platform::Path plist_buddy_path() const override { return plist_buddy_; }
  [[nodiscard]] ToolDeadlines deadlines() const override { return deadlines_; }

 private:
  platform::Path xcrun_;
  platform::Path plist_buddy_;
  ToolDeadlines deadlines_;
};

}  // namespace

std::shared_ptr<DeviceEnvironment> system_environment(platform::Path xcrun, platform::Path plist_buddy,
                                                      ToolDeadlines deadlines) {
  return std::make_shared<SystemEnvironment>(std::move(xcrun), std::move(plist_buddy), deadlines);
}

platform::Result<platform::ProcessOutput> run_tool(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds deadline, std::size_t max_output_bytes) {
  // Only the last kKeptErrorBytes of standard error are kept, which is what the huge-error test
  // checks.
  return platform::run_process(
      argv, {.deadline = deadline, .max_output_bytes = max_output_bytes, .kept_error_bytes = kKeptErrorBytes});
}

DeviceCaptureError command_error(const platform::ProcessOutput& output) {
  const std::string repaired = base::repair_utf8(output.standard_error);
  const std::string_view text = base::trim_unicode_whitespace(repaired);
  // The marker tells the reader that the start of the error output is missing. The kept text is
  // the trimmed text, not the raw bytes.
  const std::string kept = (output.standard_error_cut ? std::string(kCutMarker) : std::string()) + std::string(text);
  // A tool we ended did not say the device is gone, whatever it printed before: a hung adb
  // is retried, not a reason to pick the device again.
  if (output.ended_early) {
    return {DeviceCaptureError::Kind::CommandFailed,
            text.empty() ? *output.ended_early : *output.ended_early + ": " + kept};
  }
  // A substring match on the trimmed text. For example, "adb: device 'emulator-5556' not found"
  // becomes NotAvailable with an empty message. An early end is decided before this check.
  if (text.find("Invalid device") != std::string_view::npos || text.find("not found") != std::string_view::npos) {
    return {DeviceCaptureError::Kind::NotAvailable, {}};
  }
  // With nothing printed, the exit status text stands in, such as "exit status: 3".
  if (text.empty()) return {DeviceCaptureError::Kind::CommandFailed, output.status_text()};
  return {DeviceCaptureError::Kind::CommandFailed, kept};
}

DeviceCaptureError io_error(std::string_view system_error_text) {
  return {DeviceCaptureError::Kind::Io, std::string(system_error_text)};
}

}  // namespace capture_devices
