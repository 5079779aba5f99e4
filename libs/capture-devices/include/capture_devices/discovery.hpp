#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_devices/device.hpp"
#include "capture_devices/tools.hpp"

namespace capture_devices {

// Booted simulators and attached Android devices, sorted (platform, name, id). Never fails:
// a failing simulator tool is dropped, a failing adb becomes "adbError".
DeviceInventory discover_devices(const DeviceEnvironment& env, const std::optional<std::string>& custom_adb_path);

// The adb to run: the custom path (with "~/" under HOME), the SDK variables, the SDK under
// HOME, then PATH; the first candidate that is a regular file. Relative candidates are skipped.
std::optional<platform::Path> resolve_adb_path(const DeviceEnvironment& env,
                                               const std::optional<std::string>& custom_adb_path);

// Nothing when the serial's host is a private or link-local IP address, else NotAllowed.
DeviceResult<void> validate_private_lan_serial(std::string_view serial);

// The identifier rule applied before any tool runs: 1-128 bytes of [A-Za-z0-9.:_-], not
// beginning with "-" (it would reach adb as an option).
DeviceResult<void> validate_device_identifier(std::string_view id);

DeviceResult<std::vector<DeviceDescriptor>> parse_simctl_devices(std::string_view stdout_bytes);
std::vector<DeviceDescriptor> parse_adb_devices(std::string_view stdout_text);

}  // namespace capture_devices
