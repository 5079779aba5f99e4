/*
 * Checks the menu bar icon's alpha mask, the indicator dot's position, colour and shape, and the
 * texts, indicator modes and quit blocking for each status.
 */
#include <gtest/gtest.h>

#include "menu_bar/menu_bar.hpp"
#include "platform/png.hpp"

namespace velotra_desktop_lib::menu_bar {
namespace {

TEST(MenuBarIcon, MaskOpacityIsBrightnessTimesOpacity) {
  // (R, G, B, A) -> mask alpha floor(max(R, G, B) * A / 255)
  const std::vector<std::uint8_t> rgba = {255, 255, 255, 255,  // 255
                                          10,  200, 30,  128,  // 200 * 128 / 255 = 100
                                          0,   0,   0,   255,  // 0
                                          255, 0,   0,   0};   // 0
  auto png = platform::encode_png(rgba, 4, 1);
  ASSERT_TRUE(png);
  // The encoded bytes are viewed as unsigned chars for the span template_mask takes.
  auto mask = template_mask({reinterpret_cast<const unsigned char*>(png->data()), png->size()});
  ASSERT_TRUE(mask) << mask.error().message;
  // The mask's colour channels are always zero; only alpha carries the icon.
  EXPECT_EQ(mask->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0}));

  const unsigned char junk[] = {1, 2, 3};
  auto bad = template_mask(junk);
  ASSERT_FALSE(bad);
  // A rfind result of 0 means the message starts with that prefix: bytes that are not a PNG fail
  // while the header is read.
  EXPECT_EQ(bad.error().message.rfind("menu bar icon metadata is invalid: ", 0), 0U);

  auto compiled = template_mask(tray_icon_png());
  ASSERT_TRUE(compiled);
  // The compiled icon decodes to 32 by 32 RGBA pixels.
  EXPECT_EQ(compiled->rgba.size(), std::size_t{32} * 32 * 4);
}

TEST(MenuBarIcon, TheIndicatorSitsBottomRightAndOnlyWhileCaptureWorkRuns) {
  platform::RgbaImage mask{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  // Mode 0 returns an unchanged copy.
  EXPECT_EQ(indicator_variant(mask, 0).rgba, mask.rgba);
  const auto red = indicator_variant(mask, 1);
  auto px = [&](const platform::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
    const auto* p = &img.rgba[(y * img.width + x) * 4];
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  // Box x 24..30, y 23..29 (3 above the bottom).
  EXPECT_EQ(px(red, 27, 26), (std::array<std::uint8_t, 4>{0xFF, 0x3B, 0x30, 255}));
  // Row 30 lies below the dot, whose centre is at y 26 with radius 3.
  EXPECT_EQ(px(red, 27, 30)[3], 0);
  // Column 23: its samples are at least 3.875 left of the centre x of 27, outside the radius.
  EXPECT_EQ(px(red, 23, 26)[3], 0);
  // The nearest sample of pixel (24, 23) is 2.125 from the centre on each axis, and 2.125² × 2 ≈
  // 9.03 exceeds 9.
  EXPECT_EQ(px(red, 24, 23)[3], 0);  // corners stay clear: a dot, not a square
  // Mode 2 paints the same spot orange.
  EXPECT_EQ(px(indicator_variant(mask, 2), 27, 26), (std::array<std::uint8_t, 4>{0xFF, 0x95, 0x00, 255}));
  // An icon narrower than 8 keeps the dot at its left edge.
  platform::RgbaImage narrow{6, 12, std::vector<std::uint8_t>(6 * 12 * 4, 0)};
  // Width 6 gives left max(6 − 8, 0) = 0, so the centre is (3, 6) and every sample of pixel (3, 6)
  // falls inside.
  EXPECT_EQ(px(indicator_variant(narrow, 1), 3, 6)[3], 255);
}

TEST(MenuBarTexts, PerStatus) {
  using S = SmartCaptureStatus;
  // The status line is a fixed prefix followed by the status label.
  EXPECT_EQ(status_line(S::Recording), "상태 · 녹화 중");
  EXPECT_EQ(tooltip(S::Ready), "Velotra · 대기 중");
  EXPECT_EQ(tooltip(S::Completed), "Velotra · 녹화 완료");
  // The statuses that let the app quit show the plain quit text and no dot.
  for (const auto s : {S::Ready, S::Completed, S::Failed}) {
    EXPECT_FALSE(blocks_quit(s));
    EXPECT_EQ(quit_text(s), "Velotra 종료");
    EXPECT_EQ(indicator_mode(s), 0);
  }
  EXPECT_EQ(indicator_mode(S::Recording), 1);
  EXPECT_EQ(indicator_mode(S::Paused), 2);
  EXPECT_EQ(indicator_mode(S::Finalizing), 2);
  // debug escapes each quote in the message with a backslash.
  EXPECT_EQ(MenuBarError{"a \"b\""}.debug(), "MenuBarError(\"a \\\"b\\\"\")");
}

}  // namespace
}  // namespace velotra_desktop_lib::menu_bar
