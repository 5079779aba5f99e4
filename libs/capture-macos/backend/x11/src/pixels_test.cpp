#include "pixels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace capture_macos::x11 {
namespace {

struct FitCase {
  std::uint32_t sw, sh, ow, oh;
  Placement expected;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.sw << "x" << c.sh << " in " << c.ow << "x" << c.oh; }

class X11FitInside : public ::testing::TestWithParam<FitCase> {};

TEST_P(X11FitInside, PlacesTheSourceAsLargeAsFitsCentred) {
  const auto& c = GetParam();
  EXPECT_EQ(fit_inside(c.sw, c.sh, c.ow, c.oh), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, X11FitInside,
                         ::testing::Values(
                             // The layer asks for the target's own aspect: the output is filled whole.
                             FitCase{1000, 500, 1728, 864, {0, 0, 1728, 864}},
                             // Up to rounding it is the same aspect: no edge of one black row.
                             FitCase{1366, 768, 1920, 1080, {0, 0, 1920, 1080}},
                             FitCase{400, 300, 800, 800, {0, 100, 800, 600}},
                             FitCase{300, 400, 600, 600, {75, 0, 450, 600}}, FitCase{0, 400, 600, 600, {0, 0, 0, 0}}),
                         [](const auto& p) {
                           const auto& c = p.param;
                           return std::to_string(c.sw) + "x" + std::to_string(c.sh) + "_in_" + std::to_string(c.ow) +
                                  "x" + std::to_string(c.oh);
                         });

// 32-bit pixels in the X server's usual layout: blue in the low byte, then green, then red.
std::vector<std::uint8_t> bgrx(std::uint32_t w, std::uint32_t h,
                               std::uint32_t (*colour)(std::uint32_t x, std::uint32_t y)) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t v = colour(x, y);
      std::memcpy(out.data() + (static_cast<std::size_t>(y) * w + x) * 4, &v, 4);
    }
  }
  return out;
}

std::array<int, 4> at(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

TEST(X11FitRgba, ReordersChannelsAndAveragesAreasWhenScaling) {
  // Columns alternate white and black; the top half is tinted, the bottom is not.
  const auto src = bgrx(8, 4, [](std::uint32_t x, std::uint32_t y) -> std::uint32_t {
    if (y < 2) return 0x00112233;
    return x % 2 == 0 ? 0x00ffffff : 0x00000000;
  });
  const SourceImage image{src.data(), 8 * 4, 8, 4, PixelFormat{}};

  const auto same = fit_rgba(image, 8, 4);
  EXPECT_EQ(at(same, 8, 3, 0), (std::array<int, 4>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(at(same, 8, 0, 3), (std::array<int, 4>{255, 255, 255, 255}));

  // Halved: every output pixel is the mean of a 2 × 2 block.
  const auto half = fit_rgba(image, 4, 2);
  EXPECT_EQ(at(half, 4, 1, 0), (std::array<int, 4>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(at(half, 4, 2, 1), (std::array<int, 4>{128, 128, 128, 255}));

  // A square output: the 2:1 source sits in the middle, black above and below.
  const auto square = fit_rgba(image, 4, 4);
  EXPECT_EQ(at(square, 4, 0, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(at(square, 4, 0, 1), (std::array<int, 4>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(at(square, 4, 3, 2), (std::array<int, 4>{128, 128, 128, 255}));
  EXPECT_EQ(at(square, 4, 3, 3), (std::array<int, 4>{0, 0, 0, 255}));

  // Enlarged to three times: a flat area stays flat.
  const auto big = fit_rgba(image, 24, 12);
  EXPECT_EQ(at(big, 24, 11, 2), (std::array<int, 4>{0x11, 0x22, 0x33, 255}));
}

// Unscaled, each pixel is its source pixel's channels, opaque, whatever the row's width (four
// pixels at a time, then the rest), its padding and the channels' places; the fourth byte of a
// source pixel is never read as alpha.
struct FormatCase {
  const char* name;
  PixelFormat format;
  std::uint32_t width, height;
  std::uint32_t padding;                // bytes after each source row
  std::uint32_t out_width, out_height;  // a taller output letterboxes the picture
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class X11FitRgbaFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(X11FitRgbaFormats, CopiesEachPixelsChannelsOpaque) {
  const auto& c = GetParam();
  const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + c.padding;
  std::vector<std::uint8_t> src(stride * c.height, 0xab);
  std::vector<std::array<int, 3>> expected;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      const std::array<int, 3> rgb{int(x * 37 + y) & 0xff, int(y * 53 + 7) & 0xff, int(x ^ (y * 11)) & 0xff};
      const unsigned spare = 24 + 16 + 8 + 0 - c.format.red_shift - c.format.green_shift - c.format.blue_shift;
      const std::uint32_t p = (std::uint32_t(rgb[0]) << c.format.red_shift) |
                              (std::uint32_t(rgb[1]) << c.format.green_shift) |
                              (std::uint32_t(rgb[2]) << c.format.blue_shift) | (0x5aU << spare);
      std::memcpy(src.data() + y * stride + x * 4, &p, 4);
      expected.push_back(rgb);
    }
  }
  const SourceImage image{src.data(), stride, c.width, c.height, c.format};
  const auto out = fit_rgba(image, c.out_width, c.out_height);
  ASSERT_EQ(out.size(), std::size_t{c.out_width} * c.out_height * 4);
  const std::uint32_t top = (c.out_height - c.height) / 2;
  for (std::uint32_t y = 0; y < c.out_height; ++y) {
    for (std::uint32_t x = 0; x < c.out_width; ++x) {
      const bool inside = y >= top && y < top + c.height;
      const auto& rgb = expected[inside ? (y - top) * c.width + x : 0];
      const std::array<int, 4> want =
          inside ? std::array<int, 4>{rgb[0], rgb[1], rgb[2], 255} : std::array<int, 4>{0, 0, 0, 255};
      ASSERT_EQ(at(out, c.out_width, x, y), want) << "at " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, X11FitRgbaFormats,
                         ::testing::Values(
                             // The server's usual layout, a full-width row of vectors and padding.
                             FormatCase{"bgrx_8_wide", PixelFormat{16, 8, 0}, 8, 3, 0, 8, 3},
                             FormatCase{"bgrx_odd_width_padded", PixelFormat{16, 8, 0}, 7, 3, 12, 7, 3},
                             FormatCase{"rgbx_one_pixel", PixelFormat{0, 8, 16}, 1, 2, 4, 1, 2},
                             FormatCase{"xrgb_high_bytes", PixelFormat{24, 16, 8}, 5, 4, 0, 5, 4},
                             FormatCase{"bgrx_letterboxed", PixelFormat{16, 8, 0}, 6, 2, 8, 6, 6}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace capture_macos::x11
