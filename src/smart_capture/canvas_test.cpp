/*
 * Checks the canvas fit against fixed sizes, including zero sides, extreme ratios and the largest
 * 32-bit sides.
 */
#include "smart_capture/canvas.hpp"

#include <gtest/gtest.h>

namespace sc = velotra_desktop_lib::smart_capture;

namespace {

// 3024x1964 shows the rounding up: 3024*1080/1964 is about 1662.9, which gives 1663.
TEST(SessionCanvas, FitsWithoutEnlargingAndNeverOvershoots) {
  const struct {
    std::uint32_t w, h, cw, ch;
  } cases[] = {
      {2880, 1800, 1728, 1080}, {3840, 2160, 1920, 1080}, {5120, 2880, 1920, 1080},
      {1280, 720, 1280, 720},   {1366, 768, 1366, 768},   {3024, 1964, 1663, 1080},
      {1170, 2532, 500, 1080},  {2094, 1177, 1920, 1080}, {0, 0, 1, 1},
      {1, 100000, 1, 1080},     {100000, 1, 1920, 1},     {4294967295u, 4294967295u, 1080, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(sc::fit_session_canvas(c.w, c.h), (capture_domain::PixelSize{c.cw, c.ch}));
  }
}

}  // namespace
