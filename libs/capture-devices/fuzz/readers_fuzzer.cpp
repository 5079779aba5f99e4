// The device library's readers of outside input. The first byte picks the reader, the rest
// is its input: 'a' adb's device list, 's' the simulator list, 't' a page target, 'd'
// dumpsys, 'r' PlistBuddy's angle, 'p' a screenshot PNG.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture_devices/device.hpp"
#include "capture_devices/discovery.hpp"
#include "capture_devices/screenshot.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cd = capture_devices;

namespace {

void adb_list(std::string_view text) {
  for (const cd::DeviceDescriptor& device : cd::parse_adb_devices(text)) {
    if (device.id.empty() || device.platform != cd::DevicePlatform::Android) std::abort();
    if (device.connection == cd::DeviceConnection::Simulator) std::abort();
    (void)json::to_compact(device);
  }
}

void simctl_list(std::string_view text) {
  auto devices = cd::parse_simctl_devices(text);
  if (!devices) {
    if (devices.error().kind != cd::DeviceCaptureError::Kind::CommandFailed) std::abort();
    return;
  }
  for (const cd::DeviceDescriptor& device : *devices) {
    if (device.platform != cd::DevicePlatform::Ios || device.connection != cd::DeviceConnection::Simulator)
      std::abort();
  }
}

// An accepted target reads back the same from its array form.
void target(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return;
  auto first = cd::read_device_target(doc->root());
  if (!first) return;
  std::string array;
  json::Writer out(array);
  out.begin_array();
  out.string(first->id);
  out.string(first->name);
  out.string(cd::platform_text(first->platform));
  out.string(cd::connection_text(first->connection));
  out.end_array();
  auto again_doc = json::parse(array);
  if (!again_doc) std::abort();
  auto again = cd::read_device_target(again_doc->root());
  // The reader keeps the strings' bytes; the writer repairs invalid UTF-8, which the JSON
  // reader never hands out.
  if (!again || again->id != first->id || again->name != first->name || again->platform != first->platform ||
      again->connection != first->connection) {
    std::abort();
  }
}

void dumpsys(std::string_view text) {
  const auto rotation = cd::parse_surface_orientation(text);
  if (rotation && *rotation != 0 && *rotation != 90 && *rotation != 180 && *rotation != 270) std::abort();
}

void angle(std::string_view text) {
  if (cd::parse_rotation_angle(text) >= 360) std::abort();
}

void png(std::string_view bytes) {
  auto frame = cd::decode_png(bytes);
  if (!frame) return;
  if (frame->rgba.size() != std::size_t{frame->width} * frame->height * 4) std::abort();
  if (frame->rgba.size() <= 4096) {
    const cd::DeviceFrame back = cd::rotate_frame(cd::rotate_frame(*frame, 90), 270);
    if (back.rgba != frame->rgba || back.width != frame->width) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'a': adb_list(input); break;
    case 's': simctl_list(input); break;
    case 't': target(input); break;
    case 'd': dumpsys(input); break;
    case 'r': angle(input); break;
    default: png(input); break;
  }
  return 0;
}
