/*
 * Pins the exact JSON text that domain values write and the refusal messages their readers give.
 * It then checks fit_canvas_transform on hand-picked cases, on sources that fill a side, on a
 * sweep of sizes, and on refused input. The sweep compares the fit with an exact-ratio model, and
 * the refused cases confirm that no zero or non-finite number can reach a record. Each reread
 * result is compared with either the rewritten text or a "refused:" message.
 */
#include "capture_domain/values.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "test_tools/reread.hpp"

namespace cd = capture_domain;

namespace {

using test_tools::reread;

TEST(DomainValues, GoldenCompactTexts) {
  // Whole doubles are written with a trailing .0 while u32 fields are written plain. A NaN scale
  // comes out as null, which the f64 reader then refuses, so such a record could never be read
  // back.
  EXPECT_EQ(json::to_compact(cd::PixelSize{1920, 1080}), R"({"width":1920,"height":1080})");
  EXPECT_EQ(json::to_compact(cd::CanvasTransform{1920, 1080, 1.2, 96.0, 0.0}),
            R"({"canvasWidth":1920,"canvasHeight":1080,"scale":1.2,"offsetX":96.0,"offsetY":0.0})");
  EXPECT_EQ(json::to_compact(cd::SourceBoundsPoints{-1440, 0, 1440, 900}),
            R"({"x":-1440.0,"y":0.0,"width":1440.0,"height":900.0})");
  EXPECT_EQ(json::to_compact(cd::TargetKind::MirroredDevice), R"("mirrored-device")");
  EXPECT_EQ(json::to_compact(cd::Platform::Android), R"("android")");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::to_compact(cd::CanvasTransform{1, 1, nan, 0, 0}),
            R"({"canvasWidth":1,"canvasHeight":1,"scale":null,"offsetX":0.0,"offsetY":0.0})");
}

TEST(DomainValues, ReadingAcceptsAndRefuses) {
  const struct {
    std::string text;
    std::string expected;  // the re-written text, or "refused: ..." prefix
  } pixel_cases[] = {
      {R"({"width":1920,"height":1080,"depth":3})", R"({"width":1920,"height":1080})"},
      {R"({"height":1080,"width":1920})", R"({"width":1920,"height":1080})"},
      {R"([1920,1080])", R"({"width":1920,"height":1080})"},
      {R"([1920])", "refused: invalid length 1, expected struct PixelSize with 2 elements"},
      {R"([1920,1080,1])", "refused: invalid length 3, expected struct PixelSize with 2 elements"},
      {R"({"width":1920.0,"height":1080})", "refused: invalid type: floating point `1920.0`, expected u32"},
      {R"({"width":-1,"height":1080})", "refused: invalid value: integer `-1`, expected u32"},
      {R"({"width":4294967296,"height":1})", "refused: invalid value: integer `4294967296`, expected u32"},
      {R"({"width":1,"width":1,"height":1})", "refused: duplicate field `width`"},
      {R"({"width":1})", "refused: missing field `height`"},
      {R"({"width":null,"height":1})", "refused: invalid type: null, expected u32"},
  };
  for (const auto& c : pixel_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reread(c.text, cd::read_pixel_size), c.expected);
  }
  EXPECT_EQ(reread(R"({"x":-1440,"y":0,"width":1440,"height":900})", cd::read_source_bounds_points),
            R"({"x":-1440.0,"y":0.0,"width":1440.0,"height":900.0})");
  EXPECT_EQ(
      reread(R"({"canvasWidth":1,"canvasHeight":1,"scale":null,"offsetX":0,"offsetY":0})", cd::read_canvas_transform),
      "refused: invalid type: null, expected f64");
  EXPECT_EQ(reread(R"([1920,1080,0.45,717,0,"extra"])", cd::read_canvas_transform),
            "refused: invalid length 6, expected struct CanvasTransform with 5 elements");

  const struct {
    std::string text;
    std::string expected;
  } kind_cases[] = {
      {R"("mirrored-device")", R"("mirrored-device")"},
      {R"({"display":null})", R"("display")"},
      {R"({"display":{}})", R"("display")"},
      {R"("mirrored_device")",
       "refused: unknown variant `mirrored_device`, expected one of `window`, `display`, `emulator`, "
       "`mirrored-device`"},
      {R"("Window")",
       "refused: unknown variant `Window`, expected one of `window`, `display`, `emulator`, `mirrored-device`"},
      {R"({"display":0})", "refused: invalid type: integer `0`, expected unit variant"},
      {R"({})", "refused: invalid value: map with 0 entries, expected enum TargetKind"},
      {R"({"display":null,"window":null})", "refused: invalid value: map with 2 entries, expected enum TargetKind"},
      {R"(1)", "refused: invalid type: integer `1`, expected enum TargetKind"},
  };
  for (const auto& c : kind_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reread(c.text, cd::read_target_kind), c.expected);
  }
}

TEST(CanvasFit, CentresAndKeepsAspect) {
  const struct {
    double w, h;
    std::uint32_t cw, ch;
    double scale, ox, oy;
  } cases[] = {
      {1440, 900, 1920, 1080, 1.2, 96.0, 0.0}, {1080, 2400, 1920, 1080, 0.45, 717.0, 0.0},
      {3840, 2160, 1920, 1080, 0.5, 0.0, 0.0}, {2880, 1800, 1728, 1080, 0.6, 0.0, 0.0},
      {400, 300, 800, 600, 2.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    auto t = cd::fit_canvas_transform(c.w, c.h, c.cw, c.ch);
    ASSERT_TRUE(t.has_value());
    EXPECT_DOUBLE_EQ(t->scale, c.scale);
    EXPECT_DOUBLE_EQ(t->offset_x, c.ox);
    EXPECT_DOUBLE_EQ(t->offset_y, c.oy);
    // The 1e-9 allowance checks that the placed source never passes the far canvas edge by more
    // than float slop.
    EXPECT_LE(t->offset_x + c.w * t->scale, c.cw + 1e-9);
    EXPECT_LE(t->offset_y + c.h * t->scale, c.ch + 1e-9);
  }
}

// Manifest readers refuse a negative offset, and scale x size can come out a hair either side of
// the side it fills: that side must be placed exactly at 0, the other keep its unrounded centring.
TEST(CanvasFit, PlacesASourceThatFillsASideExactlyAtZero) {
  const struct {
    std::uint32_t w, h, cw, ch;
    char fills;    // 'x', 'y' or 'b' (both)
    double other;  // the offset on the side not filled
  } cases[] = {
      // A tall window as a session's first frame, on the canvas it gave.
      {800, 2128, 407, 1080, 'y', (407 - 800 * (1080.0 / 2128)) / 2},
      // Windows resized after selection.
      {1234, 700, 1728, 1080, 'x', (1080 - 700 * (1728.0 / 1234)) / 2},
      {1256, 700, 1920, 1080, 'x', (1080 - 700 * (1920.0 / 1256)) / 2},
      {1150, 700, 1728, 1080, 'x', (1080 - 700 * (1728.0 / 1150)) / 2},
      {1000, 1070, 1728, 1080, 'y', (1728 - 1000 * (1080.0 / 1070)) / 2},
      {1600, 2128, 1728, 1080, 'y', (1728 - 1600 * (1080.0 / 2128)) / 2},
      // The canvas's own aspect ratio, enlarged.
      {1344, 840, 1728, 1080, 'b', 0},
      {1408, 792, 1920, 1080, 'b', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(c.cw) + "x" +
                 std::to_string(c.ch));
    auto t = cd::fit_canvas_transform(c.w, c.h, c.cw, c.ch);
    ASSERT_TRUE(t.has_value());
    // Exact equality holds because the fit never adjusts the scale.
    EXPECT_EQ(t->scale, std::min(double(c.cw) / c.w, double(c.ch) / c.h));
    const double filled = c.fills == 'y' ? t->offset_y : t->offset_x;
    const double other = c.fills == 'y' ? t->offset_x : t->offset_y;
    EXPECT_EQ(filled, 0.0);
    // signbit catches -0.0, which compares equal to 0.0 and so would pass the line above.
    EXPECT_FALSE(std::signbit(filled));
    EXPECT_DOUBLE_EQ(other, c.other);
    EXPECT_FALSE(std::signbit(other));
  }
}

// Every pairing of a few session canvases with small and window-sized sources: the side the exact
// ratio says is filled is at +0, the other keeps the unrounded centring and is never negative.
TEST(CanvasFit, NoSourceLandsOffTheCanvasEdgeItFills) {
  const std::pair<std::uint32_t, std::uint32_t> canvases[] = {{1728, 1080}, {1920, 1080}, {1663, 1080},
                                                              {407, 1080},  {1366, 768},  {3, 7}};
  // The sizes give 160 + 301 + 101 = 562 values. That makes 562 x 562 = 315844 pairs per canvas,
  // or 1895064 fits across the six canvases.
  std::vector<std::uint32_t> sizes;
  for (std::uint32_t s = 1; s <= 160; ++s) sizes.push_back(s);
  for (std::uint32_t s = 1000; s <= 1300; ++s) sizes.push_back(s);
  for (std::uint32_t s = 2100; s <= 2200; ++s) sizes.push_back(s);
  int failures = 0;
  for (const auto& [cw, ch] : canvases) {
    for (const std::uint32_t w : sizes) {
      for (const std::uint32_t h : sizes) {
        auto t = cd::fit_canvas_transform(w, h, cw, ch);
        const std::uint64_t across = std::uint64_t{cw} * h;
        const std::uint64_t down = std::uint64_t{ch} * w;
        const double scale = std::min(double(cw) / w, double(ch) / h);
        // The model has no clamp to zero, so requiring ox >= 0 and oy >= 0 here also shows that
        // the fit's clamp never alters the side that is not filled.
        const double ox = across <= down ? 0.0 : (cw - w * scale) / 2;
        const double oy = down <= across ? 0.0 : (ch - h * scale) / 2;
        // Exact == comparisons apply because the fit and the model use the same formula.
        const bool sound = t.has_value() && t->scale == scale && t->offset_x == ox && t->offset_y == oy &&
                           !std::signbit(t->offset_x) && !std::signbit(t->offset_y) && ox >= 0 && oy >= 0;
        // Every failure is counted but only the first ten are reported, printed at 17 digits so
        // that the values can be reproduced.
        if (!sound && ++failures <= 10) {
          ADD_FAILURE() << std::setprecision(17) << w << "x" << h << " on " << cw << "x" << ch << ": offsets "
                        << (t ? t->offset_x : ox) << ", " << (t ? t->offset_y : oy) << (t ? "" : " refused");
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CanvasFit, RefusesSizesThatWouldPutNonFiniteNumbersInRecords) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(cd::fit_canvas_transform(0, 900, 1920, 1080).error(), cd::FitError::ZeroSize);
  // A negative size counts as ZeroSize.
  EXPECT_EQ(cd::fit_canvas_transform(1440, -5, 1920, 1080).error(), cd::FitError::ZeroSize);
  EXPECT_EQ(cd::fit_canvas_transform(1440, 900, 0, 1080).error(), cd::FitError::ZeroSize);
  EXPECT_EQ(cd::fit_canvas_transform(inf, 900, 1920, 1080).error(), cd::FitError::NonFinite);
  EXPECT_EQ(cd::fit_canvas_transform(nan, 900, 1920, 1080).error(), cd::FitError::NonFinite);
  // The smallest subnormal passes the first checks, but 1920 / 5e-324 overflows to infinity, which
  // the final check catches.
  EXPECT_EQ(cd::fit_canvas_transform(5e-324, 5e-324, 1920, 1080).error(), cd::FitError::NonFinite);
}

}  // namespace
