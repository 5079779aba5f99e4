#include "capture_devices/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fmt/format.h"
#include "platform/png.hpp"

namespace capture_devices {
namespace {

constexpr std::uint64_t kMaxCanvasWidth = 1920;
constexpr std::uint64_t kMaxCanvasHeight = 1080;

DeviceCaptureError invalid_dimensions() { return {DeviceCaptureError::Kind::InvalidScreenshot, "invalid dimensions"}; }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

DeviceResult<CanvasSize> canonical_canvas(const DeviceFrame& frame) {
  const std::uint64_t w = frame.width;
  const std::uint64_t h = frame.height;
  if (w == 0 || h == 0) return base::fail(invalid_dimensions());
  if (w <= kMaxCanvasWidth && h <= kMaxCanvasHeight) return CanvasSize{frame.width, frame.height};
  // In doubles 1920 / w * w can come out a hair above 1920 and round up to 1921; the exact
  // ratio decides which side reaches its bound.
  if (kMaxCanvasWidth * h <= kMaxCanvasHeight * w) {
    return CanvasSize{static_cast<std::uint32_t>(kMaxCanvasWidth),
                      static_cast<std::uint32_t>(ceil_div(kMaxCanvasWidth * h, w))};
  }
  return CanvasSize{static_cast<std::uint32_t>(ceil_div(kMaxCanvasHeight * w, h)),
                    static_cast<std::uint32_t>(kMaxCanvasHeight)};
}

DeviceResult<NormalizedFrame> normalize_frame(const DeviceFrame& frame, std::uint32_t canvas_width,
                                              std::uint32_t canvas_height) {
  const std::uint64_t fw = frame.width;
  const std::uint64_t fh = frame.height;
  const std::uint64_t cw = canvas_width;
  const std::uint64_t ch = canvas_height;
  if (fw == 0 || fh == 0 || cw == 0 || ch == 0) return base::fail(invalid_dimensions());
  // A canvas is at most the decoder's largest image; beyond that its byte count could wrap.
  if (cw * ch > platform::PngLimits{}.max_rgba_bytes / 4) {
    return base::fail(DeviceCaptureError{DeviceCaptureError::Kind::InvalidScreenshot,
                                         fmt::format("a {} x {} canvas is too large", cw, ch)});
  }
  if (frame.rgba.size() != fw * fh * 4) {
    return base::fail(
        DeviceCaptureError{DeviceCaptureError::Kind::InvalidScreenshot, "pixel buffer does not match the frame size"});
  }

  NormalizedFrame out;
  out.canvas_width = canvas_width;
  out.canvas_height = canvas_height;
  out.rgba.resize(cw * ch * 4);
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;

  const double fwd = static_cast<double>(fw);
  const double fhd = static_cast<double>(fh);
  out.scale = std::min(static_cast<double>(cw) / fwd, static_cast<double>(ch) / fhd);
  // Offsets are never negative, which manifest readers refuse: scale x size can land a hair past
  // the side it fills (486 / 2400 x 2400 is 486.00000000000006), so the exact integer ratio says
  // which side is filled and that side gets 0.
  const auto margin = [](double side, double placed_size) { return std::max(0.0, (side - placed_size) * 0.5); };
  const bool fills_width = cw * fh <= ch * fw;
  const bool fills_height = ch * fw <= cw * fh;
  out.offset_x = fills_width ? 0.0 : margin(static_cast<double>(cw), out.scale * fwd);
  out.offset_y = fills_height ? 0.0 : margin(static_cast<double>(ch), out.scale * fhd);
  const auto placed = [](double size) {
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(size)));
  };
  const auto start = [](double offset) {
    return offset <= 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(std::round(offset));
  };
  const std::uint64_t sw = placed(out.scale * fwd);
  const std::uint64_t sh = placed(out.scale * fhd);
  const std::uint64_t x0 = start(out.offset_x);
  const std::uint64_t y0 = start(out.offset_y);
  if (x0 >= cw || y0 >= ch) return out;
  const std::uint64_t columns = std::min(sw, cw - x0);
  const std::uint64_t rows = std::min(sh, ch - y0);

  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint8_t* source_row = frame.rgba.data() + (i * fh / sh) * fw * 4;
    std::uint8_t* target = out.rgba.data() + ((y0 + i) * cw + x0) * 4;
    // j * fw / sw, stepped without a division per pixel.
    std::uint64_t column = 0;
    std::uint64_t remainder = 0;
    const std::uint64_t step = fw / sw;
    const std::uint64_t step_remainder = fw % sw;
    for (std::uint64_t j = 0; j < columns; ++j) {
      std::memcpy(target + j * 4, source_row + column * 4, 4);
      column += step;
      remainder += step_remainder;
      if (remainder >= sw) {
        ++column;
        remainder -= sw;
      }
    }
  }
  return out;
}

}  // namespace capture_devices
