#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace capture_devices {

// Declaration order is the inventory's first sort key: iOS before Android.
enum class DevicePlatform : std::uint8_t { Ios, Android };
enum class DeviceConnection : std::uint8_t { Simulator, Emulator, Usb, WirelessLan };

std::string_view platform_text(DevicePlatform platform);        // "ios", "android"
std::string_view connection_text(DeviceConnection connection);  // "simulator", ..., "wireless-lan"

// The device the user picked, as the page sends it; only ever read.
struct DeviceTarget {
  std::string id;
  std::string name;
  DevicePlatform platform = DevicePlatform::Android;
  DeviceConnection connection = DeviceConnection::Usb;
};

// Object (exactly the four keys, any order) or array form; unknown and repeated keys refused.
base::Result<DeviceTarget, json::Error> read_device_target(const json::Value& value);
// The "platform" argument on its own: "ios" or "android".
base::Result<DevicePlatform, json::Error> read_device_platform(const json::Value& value);

// One discovered device; only ever written.
struct DeviceDescriptor {
  std::string id;
  std::string name;
  DevicePlatform platform = DevicePlatform::Android;
  DeviceConnection connection = DeviceConnection::Usb;
  bool available = false;
};

struct DeviceInventory {
  std::vector<DeviceDescriptor> devices;
  std::optional<std::string> adb_path;   // null when no adb was found
  std::optional<std::string> adb_error;  // null unless adb ran and failed
};

void write_json(json::Writer& out, const DeviceDescriptor& device);
void write_json(json::Writer& out, const DeviceInventory& inventory);  // absent values as null

// The device library's one error kind.
struct DeviceCaptureError {
  enum class Kind : std::uint8_t {
    AdbNotFound,
    CommandFailed,
    NotAllowed,
    InvalidDeviceIdentifier,
    InvalidScreenshot,
    Io,
    NotAvailable,
  };
  Kind kind = Kind::Io;
  std::string detail;  // empty for the kinds without one

  // "device command failed: " + detail, "device is not available", ...
  [[nodiscard]] std::string display_text() const;
  friend bool operator==(const DeviceCaptureError&, const DeviceCaptureError&) = default;
};

template <typename T>
using DeviceResult = base::Result<T, DeviceCaptureError>;

}  // namespace capture_devices
