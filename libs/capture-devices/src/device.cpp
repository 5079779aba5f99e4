/*
 * Maps the device types to JSON and to text. Two word tables serve both the enum specs used by the
 * JSON records and the plain text functions, so a word's position in its table is the enum's
 * numeric value. Records for DeviceTarget, DeviceDescriptor and DeviceInventory pair JSON keys
 * with member pointers. Reading targets and platforms, and writing descriptors and inventories,
 * all go through those records. DeviceCaptureError's display text is chosen per kind.
 */
#include "capture_devices/device.hpp"

#include <array>

#include "json/record.hpp"

namespace capture_devices {
namespace {

// platform_text and connection_text index these arrays by the enum's numeric value, so the word
// order follows the enumerators' values.
constexpr std::array<std::string_view, 2> kPlatformWords = {"ios", "android"};
constexpr std::array<std::string_view, 4> kConnectionWords = {"simulator", "emulator", "usb", "wireless-lan"};

// The one-key object form takes null only, not {}.
constexpr json::EnumSpec kPlatformSpec{
    .name = "enum DevicePlatform", .words = kPlatformWords, .object_value_empty_object = false};
constexpr json::EnumSpec kConnectionSpec{
    .name = "enum DeviceConnection", .words = kConnectionWords, .object_value_empty_object = false};

// The JSON keys are spelled here: for example, the inventory's adb_path is written as "adbPath".
constexpr auto kTarget = json::record<DeviceTarget>(
    "struct DeviceTarget", json::field("id", &DeviceTarget::id), json::field("name", &DeviceTarget::name),
    json::field("platform", &DeviceTarget::platform, kPlatformSpec),
    json::field("connection", &DeviceTarget::connection, kConnectionSpec));

constexpr auto kDescriptor = json::record<DeviceDescriptor>(
    "struct DeviceDescriptor", json::field("id", &DeviceDescriptor::id), json::field("name", &DeviceDescriptor::name),
    json::field("platform", &DeviceDescriptor::platform, kPlatformSpec),
    json::field("connection", &DeviceDescriptor::connection, kConnectionSpec),
    json::field("available", &DeviceDescriptor::available));

constexpr auto kInventory = json::record<DeviceInventory>(
    "struct DeviceInventory", json::field("devices", &DeviceInventory::devices),
    json::field("adbPath", &DeviceInventory::adb_path), json::field("adbError", &DeviceInventory::adb_error));

}  // namespace

// The returned view points into the static table, so it stays valid for the whole program.
std::string_view platform_text(DevicePlatform platform) { return kPlatformWords[static_cast<std::size_t>(platform)]; }

std::string_view connection_text(DeviceConnection connection) {
  return kConnectionWords[static_cast<std::size_t>(connection)];
}

// The record checks the keys and value types and fails with a json::Error naming the problem.
base::Result<DeviceTarget, json::Error> read_device_target(const json::Value& value) { return kTarget.read(value); }

base::Result<DevicePlatform, json::Error> read_device_platform(const json::Value& value) {
  return json::read_enum_as<DevicePlatform>(value, kPlatformSpec);
}

void write_json(json::Writer& out, const DeviceDescriptor& device) { kDescriptor.write(out, device); }
void write_json(json::Writer& out, const DeviceInventory& inventory) { kInventory.write(out, inventory); }

// Kinds with a fixed message drop detail; the other kinds append detail after their prefix. The
// return after the switch covers a kind value that no case names.
std::string DeviceCaptureError::display_text() const {
  switch (kind) {
    case Kind::AdbNotFound: return "Android SDK platform-tools/adb를 찾을 수 없습니다";
    case Kind::CommandFailed: return "device command failed: " + detail;
    case Kind::NotAllowed: return "device is not allowed: " + detail;
    case Kind::InvalidDeviceIdentifier: return "invalid device identifier";
    case Kind::InvalidScreenshot: return "invalid screenshot: " + detail;
    case Kind::Io: return "device I/O failed: " + detail;
    case Kind::NotAvailable: return "device is not available";
  }
  return "device I/O failed: " + detail;
}

}  // namespace capture_devices
