// Pixels: PNG decoding, the simulator's turns and the session canvas.

#include <gtest/gtest.h>

#include <cmath>

#include "capture_devices/canvas.hpp"
#include "capture_devices/screenshot.hpp"
#include "capture_devices/test_support.hpp"
#include "fmt/format.h"

namespace capture_devices {
namespace {

using testing::encode_fixture;
using testing::PngSpec;
using Bytes = std::vector<std::uint8_t>;

// These three helpers each build a tRNS chunk with the other fields zeroed. grey_key marks one
// grey value transparent, rgb_key one colour, and palette_alpha gives per-index alphas.
spng_trns grey_key(std::uint16_t grey) {
  spng_trns trns{};
  trns.gray = grey;
  return trns;
}

spng_trns rgb_key(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  spng_trns trns{};
  trns.red = r;
  trns.green = g;
  trns.blue = b;
  return trns;
}

// Only the listed entries carry alpha, so palette indices past the list stay opaque, as the
// "palette with tRNS" case expects for index 1.
spng_trns palette_alpha(std::initializer_list<std::uint8_t> alphas) {
  spng_trns trns{};
  trns.n_type3_entries = static_cast<std::uint32_t>(alphas.size());
  std::copy(alphas.begin(), alphas.end(), trns.type3_alpha);
  return trns;
}

// Worked values from the cases: 16-bit samples keep their high byte, so 0x1234 becomes 0x12. 1-bit
// grey 1,0,1 gives 255,0,255. 2-bit grey 0 to 3 gives 0, 85, 170 and 255. Grey and RGB colour keys
// leave pixels opaque.
TEST(DecodePng, ExpandsEveryKindToEightBitRgba) {
  struct Case {
    const char* what;
    PngSpec png;
    Bytes rgba;
  };
  const Case cases[] = {
      {"8-bit RGBA",
       {2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {1, 2, 3, 4, 250, 251, 252, 0}},
       {1, 2, 3, 4, 250, 251, 252, 0}},
      {"16-bit RGBA keeps the high byte",
       {1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
       {0x12, 0x56, 0x9A, 0xDE}},
      {"16-bit grey", {1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x80, 0xFF}}, {0x80, 0x80, 0x80, 255}},
      {"1-bit grey scales to 0 and 255",
       {3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0b10100000}},
       {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"2-bit grey",
       {4, 1, SPNG_COLOR_TYPE_GRAYSCALE, 2, {0b00011011}},
       {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
      {"8-bit RGB", {1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {9, 8, 7}}, {9, 8, 7, 255}},
      {"grey with alpha", {1, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {40, 7}}, {40, 40, 40, 7}},
      {"palette with tRNS takes its alpha",
       {3, 1, SPNG_COLOR_TYPE_INDEXED, 8, {0, 1, 1}, {{10, 20, 30, 0}, {40, 50, 60, 0}}, palette_alpha({7})},
       {10, 20, 30, 7, 40, 50, 60, 255, 40, 50, 60, 255}},
      {"2-bit palette",
       {2, 1, SPNG_COLOR_TYPE_INDEXED, 2, {0b01000000}, {{1, 2, 3, 0}, {4, 5, 6, 0}}},
       {4, 5, 6, 255, 1, 2, 3, 255}},
      {"grey tRNS stays opaque",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {5, 6}, {}, grey_key(5)},
       {5, 5, 5, 255, 6, 6, 6, 255}},
      {"RGB tRNS stays opaque", {1, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {1, 2, 3}, {}, rgb_key(1, 2, 3)}, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    auto frame = decode_png(encode_fixture(c.png));
    // ASSERT stops the test at the first failing case, because the checks below would read a
    // missing frame.
    ASSERT_TRUE(frame) << c.what << ": " << frame.error().display_text();
    EXPECT_EQ(frame->width, c.png.width) << c.what;
    EXPECT_EQ(frame->height, c.png.height) << c.what;
    EXPECT_EQ(frame->rotation, 0) << c.what;
    EXPECT_EQ(frame->rgba, c.rgba) << c.what;
  }
}

TEST(DecodePng, RefusesUnusableFilesAsInvalidScreenshots) {
  const std::string good = testing::numbered_rgba_png(4, 4);
  std::string bad_crc = good;
  // Byte 29 is the first byte of IHDR's CRC: an 8-byte signature, then 4 bytes of length, 4 of
  // type and 13 of data.
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 1);  // inside IHDR's checksum
  // One row past the width limit, and a header-only image whose pixels need more than the
  // byte limit: neither may be decoded or even allocated.
  const std::string too_wide = encode_fixture({8193, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, Bytes(1 + 8193 / 8, 0)});
  // 8192 x 4097 is 33562624 pixels, just past the 33554432 limit (8192 x 4096). In too_wide each
  // 1-bit row of 8193 pixels needs 1 + 1024 = 1025 bytes.
  std::string too_many = encode_fixture({8192, 4097, SPNG_COLOR_TYPE_GRAYSCALE, 1, Bytes(1024 * 4097, 0)});

  const std::pair<const char*, std::string> cases[] = {
      {"not a PNG", "Not a PNG at all, just text."},
      {"empty", ""},
      {"cut inside the image data", good.substr(0, good.size() - 20)},
      {"cut after the header", good.substr(0, 33)},
      {"damaged header checksum", bad_crc},
      {"over the width limit", too_wide},
      {"over the pixel limit", too_many},
  };
  for (const auto& [what, png] : cases) {
    auto frame = decode_png(png);
    ASSERT_FALSE(frame) << what;
    EXPECT_EQ(frame.error().kind, DeviceCaptureError::Kind::InvalidScreenshot) << what;
    EXPECT_TRUE(frame.error().display_text().starts_with("invalid screenshot: ")) << what;
    EXPECT_GT(frame.error().detail.size(), 0U) << what;
  }
  // Pins the exact detail text of each size limit.
  EXPECT_EQ(decode_png(too_wide).error().detail, "image is larger than 8192 x 8192 pixels");
  EXPECT_EQ(decode_png(too_many).error().detail, "8192 x 4097 image has more than 33554432 pixels");
}

TEST(RotateFrame, TurnsWholePixels) {
  const Bytes a = {1, 2, 3, 4};
  const Bytes b = {5, 6, 7, 8};
  // Pixel a is on the left and b on the right, one row tall.
  const DeviceFrame two_by_one{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 0};
  struct Case {
    std::uint16_t degrees;
    std::uint32_t width, height;
    Bytes rgba;
  };
  const auto join = [](const Bytes& first, const Bytes& second) {
    Bytes out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
  };
  // A 90-degree turn is counter-clockwise and gives 1 x 2 with b on top. 180 swaps the two pixels
  // and 270 puts a on top. 0 and 45 both return the frame unchanged.
  const Case cases[] = {
      {90, 1, 2, join(b, a)},  // counter-clockwise: the right pixel goes on top
      {180, 2, 1, join(b, a)}, {270, 1, 2, join(a, b)}, {0, 2, 1, join(a, b)}, {45, 2, 1, join(a, b)},
  };
  for (const auto& c : cases) {
    const DeviceFrame turned = rotate_frame(two_by_one, c.degrees);
    EXPECT_EQ(turned.width, c.width) << c.degrees;
    EXPECT_EQ(turned.height, c.height) << c.degrees;
    EXPECT_EQ(turned.rgba, c.rgba) << c.degrees;
  }

  // 3 x 2, numbered 0..5 in row order: a quarter turn either way and back is the identity,
  // and the corners land where the turn puts them.
  DeviceFrame frame{{}, 3, 2, 0};
  // Pixel i has all four bytes equal to i, so a pixel's first byte names its original position.
  for (std::uint8_t i = 0; i < 6; ++i) frame.rgba.insert(frame.rgba.end(), {i, i, i, i});
  const DeviceFrame left = rotate_frame(frame, 90);
  EXPECT_EQ(left.rgba[0], 2);                      // old top-right is the new top-left
  EXPECT_EQ(rotate_frame(frame, 270).rgba[0], 3);  // old bottom-left is the new top-left
  EXPECT_EQ(rotate_frame(left, 270).rgba, frame.rgba);
  EXPECT_EQ(rotate_frame(rotate_frame(frame, 180), 180).rgba, frame.rgba);
}

// Fills every pixel with one RGBA value, computing the size in size_t so that width x height
// cannot wrap in 32 bits.
DeviceFrame solid_frame(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
  DeviceFrame frame{{}, width, height, 0};
  frame.rgba.reserve(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
    frame.rgba.insert(frame.rgba.end(), pixel.begin(), pixel.end());
  return frame;
}

// Each row is frame width, frame height, then expected canvas width and height. For 1000 x 2128,
// 1920 x 2128 exceeds 1080 x 1000, so the height is bound at 1080 and the width is ceil(1080000 /
// 2128) = 508. For 2094 x 1047 the width is bound: ceil(1920 x 1047 / 2094) = 960. A frame of 800
// x 600 stays as it is.
TEST(CanonicalCanvas, FitsInsideFullHdWithoutEnlarging) {
  const std::array<std::array<std::uint32_t, 4>, 12> cases = {{
      {1080, 2400, 486, 1080},
      {1170, 2532, 500, 1080},
      {720, 1280, 608, 1080},
      {2400, 1080, 1920, 864},
      {2532, 1170, 1920, 888},
      {3840, 2160, 1920, 1080},
      {800, 600, 800, 600},
      {1, 1, 1, 1},
      {1920, 1080, 1920, 1080},
      // Doubles give 1921 x 961 and 508 x 1081 for these two.
      {2094, 1047, 1920, 960},
      {1000, 2128, 508, 1080},
      {4294967295, 1, 1920, 1},
  }};
  for (const auto& [w, h, cw, ch] : cases) {
    auto canvas = canonical_canvas(DeviceFrame{{}, w, h, 0});
    ASSERT_TRUE(canvas) << w << "x" << h;
    EXPECT_EQ(*canvas, (CanvasSize{cw, ch})) << w << "x" << h;
  }
  // A zero on either side fails rather than giving an empty canvas.
  for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{0, 10}, {10, 0}}) {
    auto canvas = canonical_canvas(DeviceFrame{{}, w, h, 0});
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().display_text(), "invalid screenshot: invalid dimensions");
  }
}

// The rows and columns of the canvas that the frame covers, found by colour.
struct Covered {
  // The first fields start high and the last fields start at 0, so an untouched value (first >
  // last) means no pixel matched.
  std::uint32_t first_row = UINT32_MAX, last_row = 0, first_column = UINT32_MAX, last_column = 0;
};
// Any pixel that does not match must be the opaque black background; anything else fails the test
// at that spot.
Covered covered(const NormalizedFrame& canvas, std::array<std::uint8_t, 4> pixel) {
  Covered out;
  for (std::uint32_t y = 0; y < canvas.canvas_height; ++y) {
    for (std::uint32_t x = 0; x < canvas.canvas_width; ++x) {
      const std::uint8_t* p = &canvas.rgba[(std::size_t{y} * canvas.canvas_width + x) * 4];
      if (std::equal(pixel.begin(), pixel.end(), p)) {
        out.first_row = std::min(out.first_row, y);
        out.last_row = std::max(out.last_row, y);
        out.first_column = std::min(out.first_column, x);
        out.last_column = std::max(out.last_column, x);
      } else {
        EXPECT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255))
            << "neither frame nor black at " << x << "," << y;
      }
    }
  }
  return out;
}

TEST(NormalizeFrame, LetterboxesOntoTheCanvas) {
  // Alpha 128 must appear unchanged on the canvas, because pixels are copied rather than blended
  // over the black background.
  constexpr std::array<std::uint8_t, 4> kTranslucent = {200, 100, 50, 128};  // copied, not blended
  struct Case {
    const char* what;
    std::uint32_t fw, fh, cw, ch;
    double scale, offset_x, offset_y;
    Covered covered;
  };
  // Worked case "turned frame": the scale is min(486 / 2400, 1080 / 1080) = 0.2025, and the placed
  // height is round(218.7) = 219. offset_y is (1080 - 218.7) / 2 = 430.65, so rows start at 431
  // and end at 649.
  const Case cases[] = {
      {"exact fit", 1080, 2400, 486, 1080, 0.45, 0, 0, {0, 1079, 0, 485}},
      {"a column short",
       1170,
       2532,
       500,
       1080,
       1080.0 / 2532,
       (500 - 1170 * (1080.0 / 2532)) * 0.5,
       0,
       {0, 1079, 0, 498}},
      {"turned frame on a portrait canvas",
       2400,
       1080,
       486,
       1080,
       0.2025,
       0,
       (1080 - 1080 * 0.2025) * 0.5,
       {431, 649, 0, 485}},
      {"enlarged", 400, 300, 800, 600, 2, 0, 0, {0, 599, 0, 799}},
      {"pillarboxed", 100, 100, 300, 100, 1, 100, 0, {0, 99, 100, 199}},
      {"one pixel", 1, 1, 1, 1, 1, 0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto placed = normalize_frame(solid_frame(c.fw, c.fh, kTranslucent), c.cw, c.ch);
    ASSERT_TRUE(placed) << c.what;
    EXPECT_EQ(placed->canvas_width, c.cw) << c.what;
    EXPECT_EQ(placed->canvas_height, c.ch) << c.what;
    EXPECT_EQ(placed->rgba.size(), std::size_t{c.cw} * c.ch * 4) << c.what;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so doubles computed another way still
    // match.
    EXPECT_DOUBLE_EQ(placed->scale, c.scale) << c.what;
    EXPECT_DOUBLE_EQ(placed->offset_x, c.offset_x) << c.what;
    EXPECT_DOUBLE_EQ(placed->offset_y, c.offset_y) << c.what;
    const Covered area = covered(*placed, kTranslucent);
    EXPECT_EQ(area.first_row, c.covered.first_row) << c.what;
    EXPECT_EQ(area.last_row, c.covered.last_row) << c.what;
    EXPECT_EQ(area.first_column, c.covered.first_column) << c.what;
    EXPECT_EQ(area.last_column, c.covered.last_column) << c.what;
  }
}

// Manifest readers refuse a negative offset, and scale x size can come out a hair past the side
// it fills: a frame that fills a side must be placed exactly at 0 there, for every session canvas
// a phone gives, the turned phone's frames included, and the other side's offset never below 0.
TEST(NormalizeFrame, PlacesAFrameThatFillsASideExactlyAtZero) {
  struct Case {
    std::uint32_t first_w, first_h;  // the session's first frame, which fixes the canvas
    std::uint32_t fw, fh;
    char fills;    // 'x', 'y' or 'b' (both)
    double other;  // the Part's offset on the side not filled
  };
  // For example, 2400 x 1080 on the 486 x 1080 canvas fills the width exactly (486 x 1080 <= 1080
  // x 2400), so offset_x is 0. A 2992 x 1344 phone gives the 1920 x 863 canvas, since ceil(1920 x
  // 1344 / 2992) = 863.
  const Case cases[] = {
      {1080, 2400, 1080, 2400, 'b', 0},
      {1080, 2400, 2400, 1080, 'x', (1080 - 1080 * (486.0 / 2400)) * 0.5},
      {1440, 3200, 1440, 3200, 'b', 0},
      {1440, 3200, 3200, 1440, 'x', (1080 - 1440 * (486.0 / 3200)) * 0.5},
      {1344, 2992, 1344, 2992, 'y', (486 - 1344 * (1080.0 / 2992)) * 0.5},
      {1344, 2992, 2992, 1344, 'x', (1080 - 1344 * (486.0 / 2992)) * 0.5},
      // The same phones first held landscape, then turned upright.
      {2400, 1080, 2400, 1080, 'b', 0},
      {2400, 1080, 1080, 2400, 'y', (1920 - 1080 * (864.0 / 2400)) * 0.5},
      {3200, 1440, 3200, 1440, 'b', 0},
      {3200, 1440, 1440, 3200, 'y', (1920 - 1440 * (864.0 / 3200)) * 0.5},
      {2992, 1344, 2992, 1344, 'x', (863 - 1344 * (1920.0 / 2992)) * 0.5},
      {2992, 1344, 1344, 2992, 'y', (1920 - 1344 * (863.0 / 2992)) * 0.5},
  };
  for (const auto& c : cases) {
    const std::string what = fmt::format("{}x{} on the canvas of {}x{}", c.fw, c.fh, c.first_w, c.first_h);
    auto canvas = canonical_canvas(DeviceFrame{{}, c.first_w, c.first_h, 0});
    ASSERT_TRUE(canvas) << what;
    auto placed = normalize_frame(solid_frame(c.fw, c.fh, {1, 2, 3, 255}), canvas->width, canvas->height);
    ASSERT_TRUE(placed) << what;
    const double filled = c.fills == 'y' ? placed->offset_y : placed->offset_x;
    const double other = c.fills == 'y' ? placed->offset_x : placed->offset_y;
    EXPECT_EQ(filled, 0.0) << what;
    // signbit catches -0.0, which compares equal to 0.0 and would pass the check above.
    EXPECT_FALSE(std::signbit(filled)) << what;
    EXPECT_FALSE(std::signbit(other)) << what;
    EXPECT_GE(other, 0.0) << what;
    if (c.fills == 'b') {
      EXPECT_EQ(other, 0.0) << what;
    } else {
      EXPECT_DOUBLE_EQ(other, c.other) << what;
    }
  }
}

// Each source pixel keeps its x in red and its y in green. The expected canvas pixel takes source
// column (x - x0) x fw / sw and source row (y - y0) x fh / sh.
TEST(NormalizeFrame, SamplesTheNearestSourcePixel) {
  // Each pixel carries its own coordinates, so every canvas pixel names the one it came from.
  const auto numbered = [](std::uint32_t w, std::uint32_t h) {
    DeviceFrame frame{{}, w, h, 0};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        frame.rgba.insert(frame.rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
      }
    }
    return frame;
  };
  struct Case {
    std::uint32_t fw, fh, cw, ch;
    std::uint32_t sw, sh, x0, y0;  // the placed image on the canvas
  };
  // For 7 x 5 on 10 x 10 the scale is 10 / 7, giving 7.14 placed rows, rounded to 7 and starting
  // at round(1.43) = 1. For 3 x 1 on 7 x 2 the scale is 2, giving a width of 6, and an offset of
  // 0.5 rounds to 1.
  const Case cases[] = {
      {4, 3, 8, 6, 8, 6, 0, 0},  // every source pixel a 2 x 2 block
      {200, 100, 50, 25, 50, 25, 0, 0},
      {7, 5, 10, 10, 10, 7, 0, 1},  // 7.14 rows tall, offset 1.43
      {3, 1, 7, 2, 6, 2, 1, 0},     // offset 0.5 rounds away from zero
  };
  for (const auto& c : cases) {
    auto placed = normalize_frame(numbered(c.fw, c.fh), c.cw, c.ch);
    ASSERT_TRUE(placed);
    for (std::uint32_t y = 0; y < c.ch; ++y) {
      for (std::uint32_t x = 0; x < c.cw; ++x) {
        const std::uint8_t* p = &placed->rgba[(std::size_t{y} * c.cw + x) * 4];
        const bool inside = x >= c.x0 && x < c.x0 + c.sw && y >= c.y0 && y < c.y0 + c.sh;
        const Bytes expected = inside ? Bytes{static_cast<std::uint8_t>((x - c.x0) * c.fw / c.sw),
                                              static_cast<std::uint8_t>((y - c.y0) * c.fh / c.sh), 7, 255}
                                      : Bytes{0, 0, 0, 255};
        ASSERT_EQ(Bytes(p, p + 4), expected) << c.fw << "x" << c.fh << " at " << x << "," << y;
      }
    }
  }
}

TEST(NormalizeFrame, RefusesZeroSizesAndHugeCanvases) {
  struct Case {
    std::uint32_t fw, fh, cw, ch;
    std::string_view detail;
  };
  // 4294967295 squared still fits in 64 bits, but four times it does not. The decoder's pixel
  // limit refuses the canvas before any byte count is formed.
  const Case cases[] = {
      {0, 10, 486, 1080, "invalid dimensions"},
      {10, 10, 0, 1080, "invalid dimensions"},
      {10, 10, 486, 0, "invalid dimensions"},
      // Four bytes a pixel would wrap around 64 bits.
      {1, 1, 4294967295, 4294967295, "a 4294967295 x 4294967295 canvas is too large"},
  };
  for (const auto& c : cases) {
    auto placed = normalize_frame(solid_frame(c.fw, c.fh, {1, 2, 3, 4}), c.cw, c.ch);
    ASSERT_FALSE(placed);
    // Compares the whole error, kind and detail together.
    EXPECT_EQ(placed.error(), (DeviceCaptureError{DeviceCaptureError::Kind::InvalidScreenshot, std::string(c.detail)}));
  }
}

}  // namespace
}  // namespace capture_devices
