#pragma once

#include <cstdint>
#include <vector>

#include "capture_devices/device.hpp"
#include "capture_devices/screenshot.hpp"

namespace capture_devices {

struct CanvasSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CanvasSize&, const CanvasSize&) = default;
};

// A frame placed on a session canvas: scaled uniformly to fit, centred, opaque black around.
struct NormalizedFrame {
  std::vector<std::uint8_t> rgba;  // canvas_width * canvas_height * 4 bytes
  double scale = 1.0;
  double offset_x = 0.0;  // before rounding
  double offset_y = 0.0;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
};

// The first frame's size fitted inside 1920 x 1080, never enlarged; integer arithmetic.
DeviceResult<CanvasSize> canonical_canvas(const DeviceFrame& frame);
// Nearest-neighbour placement; may enlarge a small frame.
DeviceResult<NormalizedFrame> normalize_frame(const DeviceFrame& frame, std::uint32_t canvas_width,
                                              std::uint32_t canvas_height);

}  // namespace capture_devices
