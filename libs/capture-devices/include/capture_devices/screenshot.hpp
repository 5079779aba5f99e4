#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_devices/device.hpp"
#include "capture_devices/tools.hpp"
#include "platform/png.hpp"

namespace capture_devices {

// One decoded screenshot: 8-bit RGBA, rows top to bottom, exactly width * height * 4 bytes.
// Android: the pixels as delivered, `rotation` the display's reported orientation. Simulator:
// the pixels already turned by `rotation` to match the simulator window.
struct DeviceFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t rotation = 0;  // 0, 90, 180 or 270
};

// The most of a screenshot taken in from a tool: an 8-bit RGBA PNG stored without
// compression at the decoder's pixel limit (its bytes plus a filter byte per row and the
// zlib framing, under an eighth more) and the ancillary chunks the decoder caches. A tool
// that writes more is ended; what it wrote could not be decoded anyway.
inline constexpr std::size_t kMaxScreenshotBytes =
    platform::PngLimits{}.max_rgba_bytes + platform::PngLimits{}.max_rgba_bytes / 8 + platform::kMaxPngChunkCache;

// One screenshot of the target; blocks until every tool it runs has exited.
DeviceResult<DeviceFrame> capture_device(const DeviceEnvironment& env, const DeviceTarget& target,
                                         const std::optional<std::string>& custom_adb_path);

// A tool's PNG is outside input: images over the decoder's pixel limits are refused as
// InvalidScreenshot like any other unusable file.
DeviceResult<DeviceFrame> decode_png(std::string_view png);

// The simulator window's angle as PlistBuddy prints it, reduced into 0-359.
std::uint16_t parse_rotation_angle(std::string_view text);
// Turns the pixels by 90, 180 or 270 degrees (anything else leaves the frame as it is).
DeviceFrame rotate_frame(const DeviceFrame& frame, std::uint16_t degrees);
// The display orientation from `dumpsys input`, or none when no line decides it.
std::optional<std::uint16_t> parse_surface_orientation(std::string_view dumpsys_text);

}  // namespace capture_devices
