#pragma once

#include <cstdint>

#include "capture_domain/values.hpp"

namespace velotra_desktop_lib::smart_capture {

inline constexpr std::uint32_t kMaxCanvasWidth = 1920;
inline constexpr std::uint32_t kMaxCanvasHeight = 1080;

// The session canvas: the source's pixel size scaled down to fit 1920 by 1080, never
// enlarged, each side rounded up. Worked in integers: a floating-point product such as
// 1728.0000000002 must not round up to 1729, nor a capped side to 1921.
capture_domain::PixelSize fit_session_canvas(std::uint32_t width, std::uint32_t height);

}  // namespace velotra_desktop_lib::smart_capture
