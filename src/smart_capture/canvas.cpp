/*
 * Fits a source pixel size into the 1920 by 1080 session canvas using integer arithmetic only.
 */
#include "smart_capture/canvas.hpp"

#include <algorithm>

namespace velotra_desktop_lib::smart_capture {
namespace {

// b is never zero here: both callers pass a side of at least 1.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

capture_domain::PixelSize fit_session_canvas(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t w = std::max<std::uint32_t>(width, 1);
  const std::uint64_t h = std::max<std::uint32_t>(height, 1);
  if (w <= kMaxCanvasWidth && h <= kMaxCanvasHeight) {
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  // The tighter side decides: width-limited when w / 1920 >= h / 1080.
  if (w * kMaxCanvasHeight >= h * kMaxCanvasWidth) {
    const std::uint64_t fitted = std::min<std::uint64_t>(ceil_div(h * kMaxCanvasWidth, w), kMaxCanvasHeight);
    return {kMaxCanvasWidth, static_cast<std::uint32_t>(std::max<std::uint64_t>(fitted, 1))};
  }
  // Height-limited. For example, with 2880x1800, 2880*1080 < 1800*1920, so the width is
  // ceil(2880*1080/1800) = 1728, giving 1728x1080.
  const std::uint64_t fitted = std::min<std::uint64_t>(ceil_div(w * kMaxCanvasHeight, h), kMaxCanvasWidth);
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(fitted, 1)), kMaxCanvasHeight};
}

}  // namespace velotra_desktop_lib::smart_capture
