#include "capture_macos/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture_macos/selection.hpp"

namespace capture_macos {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return std::vector<std::uint8_t>(std::size_t{w} * h * 4, value);
}

TEST(CompositeLetterboxTest, RefusesBadInputInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> source;
    std::uint32_t sw, sh, cw, ch;
    double ox, oy;
    const char* error;
  };
  const Case cases[] = {
      {"source overflows", {}, kMax, kMax, 10, 10, 0, 0, "source frame is too large"},
      {"short source", std::vector<std::uint8_t>(15), 2, 2, kMax, kMax, 0, 0, "source frame byte length is invalid"},
      {"canvas overflows", solid(1, 1, 0), 1, 1, kMax, kMax, 0, 0, "canvas is too large"},
      {"rounded offset pushes out", solid(2, 2, 0), 2, 2, 3, 3, 1.5, 0, "letterboxed frame exceeds canvas"},
      {"offset past u32", solid(2, 2, 0), 2, 2, 3, 3, 0, 1e12, "letterboxed frame exceeds canvas"},
      {"source wider than canvas", solid(4, 1, 0), 4, 1, 3, 3, 0, 0, "letterboxed frame exceeds canvas"},
  };
  for (const auto& c : cases) {
    const auto out = composite_letterbox(c.source, c.sw, c.sh, c.cw, c.ch, c.ox, c.oy);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
}

TEST(CompositeLetterboxTest, CopiesRowsOntoOpaqueBlack) {
  // 2 x 2 source, pixels numbered 1..4, placed at (1, 1) on a 4 x 3 canvas.
  std::vector<std::uint8_t> source;
  for (std::uint8_t p = 1; p <= 4; ++p) {
    for (std::uint8_t c = 0; c < 4; ++c) source.push_back(static_cast<std::uint8_t>(p * 10 + c));
  }
  const auto out = composite_letterbox(source, 2, 2, 4, 3, 1.0, 1.0);
  ASSERT_TRUE(out);

  std::vector<std::uint8_t> expected;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      if (y >= 1 && x >= 1 && x <= 2) {
        const int p = (y - 1) * 2 + (x - 1) + 1;
        for (int c = 0; c < 4; ++c) expected.push_back(static_cast<std::uint8_t>(p * 10 + c));
      } else {
        expected.insert(expected.end(), {0, 0, 0, 255});
      }
    }
  }
  EXPECT_EQ(*out, expected);
}

TEST(CompositeLetterboxTest, RoundsOffsetsHalfAwayAndFloorsBadOnesAtZero) {
  struct Case {
    double offset;
    std::uint32_t at;
  };
  const Case cases[] = {{0.5, 1}, {59.5, 60}, {0.49, 0}, {2.5, 3}, {-3.0, 0}, {kNaN, 0}};
  for (const auto& c : cases) {
    for (const bool vertical : {false, true}) {
      const auto out =
          composite_letterbox(solid(1, 1, 200), 1, 1, 80, 80, vertical ? 0 : c.offset, vertical ? c.offset : 0);
      ASSERT_TRUE(out) << c.offset;
      const std::size_t x = vertical ? 0 : c.at;
      const std::size_t y = vertical ? c.at : 0;
      EXPECT_EQ((*out)[(y * 80 + x) * 4], 200) << c.offset << (vertical ? " rows" : " columns");
    }
  }
}

MacCaptureMetadata metadata_with(double scale, double p = 2.0) {
  MacCaptureMetadata m;
  m.source_bounds = {100, 50, 400, 300};
  m.source_pixel_size = {800, 600};
  m.point_pixel_scale = p;
  m.transform = {1000, 800, scale, 10, 20};
  return m;
}

TEST(MapSemanticBoundsTest, MapsBothCornersAndKeepsAtLeastOnePixel) {
  struct Case {
    const char* name;
    Rect global;
    Rect canvas;
  };
  const Case cases[] = {
      {"inside", {110, 60, 20, 10}, {20, 30, 20, 10}},
      {"zero width", {110, 60, 0, 10}, {20, 30, 1, 10}},
      {"negative size", {130, 70, -20, -10}, {20, 30, 20, 10}},
      {"outside stays outside", {0, 0, 10, 10}, {-90, -30, 10, 10}},
  };
  for (const auto& c : cases) {
    const auto out = map_semantic_bounds_to_canvas(metadata_with(0.5), c.global);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.canvas) << c.name;
  }
}

TEST(MapSemanticBoundsTest, RefusesAScaleThatIsNotPositiveAndFinite) {
  for (const double p : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    const auto out = map_semantic_bounds_to_canvas(metadata_with(0.5, p), {110, 60, 20, 10});
    ASSERT_FALSE(out) << p;
    EXPECT_EQ(out.error(), "point transform failed");
  }
}

}  // namespace
}  // namespace capture_macos
