/*
 * Tests MacCaptureSelection against a fake screen capture service. The fixture registers window 7
 * or display 3, then builds a selection over it. Many tests change the service between calls to
 * show that every call measures afresh. Expected numbers are traced through measure's scale,
 * rounding and canvas-fit steps.
 */
#include "capture_macos/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "capture_macos/fake_backend.hpp"
#include "capture_macos/timeouts.hpp"

namespace capture_macos {
namespace {

using capture_domain::TargetKind;
using Kind = MacCaptureError::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class SelectionTest : public ::testing::Test {
 protected:
  // Registers window 7 owned by process 500 with a filter of the given scale; the default canvas
  // is 1728x1080.
  MacCaptureSelection window(Rect frame, float scale, std::uint32_t cw = 1728, std::uint32_t ch = 1080,
                             TargetKind kind = TargetKind::Window) {
    service.upsert_window({7, frame, 500});
    return {fakes.backends(), WindowTarget{7}, 500, fake::window_filter(7, frame, scale), cw, ch, kind};
  }
  // Registers display 3 with the given pixel counts; the default canvas is 1920x1080.
  MacCaptureSelection display(Rect frame, std::uint32_t w, std::uint32_t h, std::uint32_t cw = 1920,
                              std::uint32_t ch = 1080) {
    service.upsert_display({3, frame, w, h});
    return {fakes.backends(),   DisplayTarget{3}, std::nullopt, fake::display_filter(3, frame), cw, ch,
            TargetKind::Display};
  }

  fake::FakeBackends fakes;
  // Declared after fakes, so it is initialised from an already built fakes.
  fake::FakeScreenCapture& service = *fakes.screen;
};

// The offsets come from divisions, so they are compared within a tolerance rather than exactly.
void expect_geometry(const MacCaptureMetadata& m, Rect bounds, capture_domain::PixelSize pixels, double p, double s,
                     double ox, double oy, const char* name) {
  EXPECT_EQ(m.source_bounds, (capture_domain::SourceBoundsPoints{bounds.x, bounds.y, bounds.width, bounds.height}))
      << name;
  EXPECT_EQ(m.source_pixel_size, pixels) << name;
  EXPECT_DOUBLE_EQ(m.point_pixel_scale, p) << name;
  EXPECT_DOUBLE_EQ(m.transform.scale, s) << name;
  EXPECT_NEAR(m.transform.offset_x, ox, 1e-9) << name;
  EXPECT_NEAR(m.transform.offset_y, oy, 1e-9) << name;
}

TEST_F(SelectionTest, MeasuresWindows) {
  struct Case {
    const char* name;
    Rect frame;
    float scale;
    Rect bounds;
    capture_domain::PixelSize pixels;
    double p, s, ox, oy;
  };
  // In "halves round away" the fit is width-bound at 1728/152, so 77 rows scale to about 875 and
  // the rest is split top and bottom. In "empty frame" 1x1 pixels fit by height at 1080, leaving
  // (1728-1080)/2 = 324 on each side. In "scale below one" 864x540 doubles to fill the canvas.
  const Case cases[] = {
      {"retina window", {-1440, 25, 1440, 900}, 2, {-1440, 25, 1440, 900}, {2880, 1800}, 2, 0.6, 0, 0},
      {"resized window", {0, 0, 1000, 500}, 2, {0, 0, 1000, 500}, {2000, 1000}, 2, 0.864, 0, 108},
      {"halves round away",
       {0, 0, 101, 51},
       1.5,
       {0, 0, 101, 51},
       {152, 77},
       1.5,
       1728.0 / 152,
       0,
       (1080 - 1728.0 / 152 * 77) * 0.5},
      {"scale below one", {0, 0, 864, 540}, 0.5, {0, 0, 864, 540}, {864, 540}, 1, 2, 0, 0},
      {"empty frame", {5, 6, 0, -3}, 1, {5, 6, 1, 1}, {1, 1}, 1, 1080, 324, 0},
  };
  for (const auto& c : cases) {
    const auto m = window(c.frame, c.scale).metadata();
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    expect_geometry(*m, c.bounds, c.pixels, c.p, c.s, c.ox, c.oy, c.name);
    EXPECT_EQ(m->transform.canvas_width, 1728U);
    EXPECT_EQ(m->target_kind, TargetKind::Window);
  }
}

TEST_F(SelectionTest, MeasuresDisplaysByTheWidthRatio) {
  struct Case {
    const char* name;
    Rect frame;
    std::uint32_t w, h;
    Rect bounds;
    capture_domain::PixelSize pixels;
    double p;
  };
  // In "height ratio ignored" 3000 pixels over 1000 points would give 3, but only 2000/1000 = 2
  // counts.
  const Case cases[] = {
      {"retina display", {0, 0, 1440, 900}, 2880, 1800, {0, 0, 1440, 900}, {2880, 1800}, 2},
      {"height ratio ignored", {0, 0, 1000, 1000}, 2000, 3000, {0, 0, 1000, 1000}, {2000, 3000}, 2},
      {"ratio below one", {0, 0, 2000, 1000}, 1000, 500, {0, 0, 2000, 1000}, {1000, 500}, 1},
      {"zero pixels", {0, 0, 0, 0}, 0, 0, {0, 0, 1, 1}, {1, 1}, 1},
  };
  for (const auto& c : cases) {
    const auto m = display(c.frame, c.w, c.h).metadata();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->source_bounds,
              (capture_domain::SourceBoundsPoints{c.bounds.x, c.bounds.y, c.bounds.width, c.bounds.height}))
        << c.name;
    EXPECT_EQ(m->source_pixel_size, c.pixels) << c.name;
    EXPECT_DOUBLE_EQ(m->point_pixel_scale, c.p) << c.name;
    EXPECT_EQ(m->target_kind, TargetKind::Display);
  }
}

TEST_F(SelectionTest, MeasuresAfreshAtEveryCall) {
  const auto selection = window({0, 0, 1440, 900}, 2);
  ASSERT_DOUBLE_EQ(selection.metadata()->transform.scale, 0.6);
  // The same selection sees the window moved and resized without being rebuilt.
  service.upsert_window({7, {40, 30, 1000, 500}, 500});
  const auto m = selection.metadata();
  expect_geometry(*m, {40, 30, 1000, 500}, {2000, 1000}, 2, 0.864, 0, 108, "moved");
}

TEST_F(SelectionTest, ReportsClosedTargetsAndBadCanvasesInThatOrder) {
  // A zero canvas width fails all three calls with the canvas error while the window exists.
  const auto zero_canvas = window({0, 0, 100, 100}, 1, 0, 1080);
  for (const auto& error : {zero_canvas.metadata().error(), zero_canvas.capture_frame().error(),
                            zero_canvas.map_global_point(1, 1).error()}) {
    EXPECT_EQ(error, MacCaptureError::failed("invalid canvas transform"));
  }

  // Once the window is gone, the lookup fails first, so the closed error wins over the canvas
  // error.
  service.remove_window(7);
  for (const auto& error : {zero_canvas.metadata().error(), zero_canvas.capture_frame().error(),
                            zero_canvas.map_global_point(1, 1).error()}) {
    EXPECT_EQ(error.text(), "selected target is closed");
  }
  EXPECT_FALSE(zero_canvas.contains_global_point(1, 1));

  const auto screen = display({0, 0, 100, 100}, 100, 100);
  service.remove_display(3);
  EXPECT_EQ(screen.metadata().error().kind(), Kind::TargetClosed);
}

// An authorization message becomes PermissionDenied, while an unknown text stays a plain failure
// carrying that text.
TEST_F(SelectionTest, ClassifiesContentErrors) {
  const auto selection = window({0, 0, 100, 100}, 1);
  service.fail_content("The application is Not Authorized to record");
  EXPECT_EQ(selection.metadata().error().kind(), Kind::PermissionDenied);
  service.fail_content("content unavailable");
  EXPECT_EQ(selection.capture_frame().error(), MacCaptureError::failed("content unavailable"));
  EXPECT_FALSE(selection.contains_global_point(50, 50));
}

TEST_F(SelectionTest, CapturesAtTheFittedSizeAndLetterboxes) {
  const auto selection = window({0, 0, 1000, 500}, 2);
  const auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();

  const auto calls = service.screenshot_calls();
  ASSERT_EQ(calls.size(), 1U);
  // The fitted size 1728x864 with the flags capture_frame sets for a window kind.
  EXPECT_EQ(calls[0].config, (StreamConfiguration{1728, 864, false, true, true, true}));
  EXPECT_EQ(calls[0].target, (std::optional<MacCaptureTarget>(WindowTarget{7})));

  EXPECT_EQ(frame->width, 1728U);
  EXPECT_EQ(frame->height, 1080U);
  EXPECT_EQ(frame->metadata, *selection.metadata());
  // The expected frame assumes the fake answers with pattern_pixels of the requested size, placed
  // 108 rows down on a 1728x1080 canvas.
  const auto expected = composite_letterbox(fake::pattern_pixels(1728, 864, 0), 1728, 864, 1728, 1080, 0, 108);
  EXPECT_EQ(frame->pixels, *expected);
}

// A shot the size of the canvas is the frame as it came, taken without a copy; a smaller one
// is still placed on the bars.
TEST_F(SelectionTest, AShotThatFillsTheCanvasIsTheFrame) {
  // 1920x1080 pixels onto a 1920x1080 canvas fits at scale 1 with zero offsets, so the fast path
  // returns the shot's pixels.
  const auto screen = display({0, 0, 1920, 1080}, 1920, 1080);
  const auto frame = screen.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->width, 1920U);
  EXPECT_EQ(frame->height, 1080U);
  EXPECT_EQ(frame->pixels, fake::pattern_pixels(1920, 1080, 0));
}

TEST_F(SelectionTest, IncludesChildWindowsOnlyForWindowKinds) {
  // A mirrored device is measured as a window and still gets child windows.
  const auto mirrored = window({0, 0, 400, 800}, 1, 500, 1080, TargetKind::MirroredDevice);
  ASSERT_TRUE(mirrored.capture_frame());
  const auto screen = display({0, 0, 1920, 1080}, 1920, 1080);
  ASSERT_TRUE(screen.capture_frame());
  const auto calls = service.screenshot_calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_TRUE(calls[0].config.include_child_windows);
  EXPECT_FALSE(calls[1].config.include_child_windows);
  EXPECT_EQ(calls[1].config.width, 1920U);
}

TEST_F(SelectionTest, ScreenshotFailures) {
  const auto selection = window({0, 0, 1000, 500}, 2);
  struct Case {
    const char* name;
    base::Result<Screenshot, std::string> answer;
    MacCaptureError error;
  };
  // Each case queues one answer for the next screenshot call; the measuring half of capture_frame
  // succeeds every time.
  const std::vector<Case> cases = [] {
    std::vector<Case> out;
    // This service text is classified as a closed target, unlike the render error below.
    out.push_back({"service error is classified", base::fail(std::string("The window is invalid")),
                   MacCaptureError::target_closed()});
    out.push_back({"other size", Screenshot{100, 50, std::vector<std::uint8_t>(100 * 50 * 4)},
                   MacCaptureError::failed("ScreenCaptureKit returned 100x50, expected 1728x864")});
    out.push_back({"render error is not classified",
                   Screenshot{1728, 864, base::fail(std::string("window render invalid"))},
                   MacCaptureError::failed("window render invalid")});
    // 16 bytes cannot hold 1728x864 pixels, so compositing rejects it.
    out.push_back({"short pixels", Screenshot{1728, 864, std::vector<std::uint8_t>(16)},
                   MacCaptureError::failed("source frame byte length is invalid")});
    return out;
  }();
  for (const auto& c : cases) {
    service.queue_screenshot(c.answer);
    const auto frame = selection.capture_frame();
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error(), c.error) << c.name;
  }
}

TEST_F(SelectionTest, MapsGlobalPointsWithoutClamping) {
  const auto selection = window({100, 50, 1000, 500}, 2);
  struct Case {
    Point global, canvas;
  };
  // Window 100,50 at scale 2 fits at 0.864 with offset_y 108, so one point is 1.728 canvas units.
  // The far corner 1100,550 maps to 1728,972, and 0,0 lands outside the canvas at -172.8,21.6.
  const Case cases[] = {
      {{100, 50}, {0, 108}},
      {{600, 300}, {864, 540}},
      {{1100, 550}, {1728, 972}},
      {{0, 0}, {-172.8, 21.6}},
  };
  for (const auto& c : cases) {
    const auto p = selection.map_global_point(c.global.x, c.global.y);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, c.canvas.x, 1e-9) << c.global.x;
    EXPECT_NEAR(p->y, c.canvas.y, 1e-9) << c.global.y;
  }
}

TEST_F(SelectionTest, ContainsCountsEveryEdgeAsInside) {
  const auto selection = window({100, 50, 1000, 500}, 2);
  const double right = 1100;
  const double bottom = 550;
  struct Case {
    double x, y;
    bool inside;
  };
  // The edges themselves are inside. The next representable double beyond any edge is outside, and
  // a NaN in either coordinate is outside.
  const Case cases[] = {
      {100, 50, true},
      {right, bottom, true},
      {std::nextafter(right, 2e3), 300, false},
      {500, std::nextafter(bottom, 1e3), false},
      {std::nextafter(100.0, 0.0), 300, false},
      {kNaN, 300, false},
      {500, kNaN, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection.contains_global_point(c.x, c.y), c.inside) << c.x << "," << c.y;
  }
}

// An application's dialog and menu as windows of their own, as on X11: a dialog larger than
// the window and left of it, and a menu hanging below its bottom edge. The recording covers
// them with the window, follows them as they move, and leaves out what lies between.
TEST_F(SelectionTest, AWindowsOpenDialogsAndMenusArePartOfIt) {
  const Rect frame{400, 300, 640, 480};
  const Rect dialog{200, 100, 1000, 500};  // over the window's top, wider on both sides
  const Rect menu{420, 700, 200, 300};     // from inside the window to below it
  // The window is first registered without children; the next line replaces it with its dialog and
  // menu.
  const auto selection = window(frame, 1, 1200, 900);
  service.upsert_window({7, frame, 500, {dialog, menu}});

  const auto m = selection.metadata();
  ASSERT_TRUE(m) << m.error().text();
  // The union is 200,100,1000,900 at scale 1. On a 1200x900 canvas it fits at min(1.2, 1) = 1,
  // centred with offset_x 100.
  expect_geometry(*m, {200, 100, 1000, 900}, {1000, 900}, 1, 1, 100, 0, "window with dialog and menu");

  struct Case {
    const char* what;
    double x, y;
    bool inside;
  };
  // The two "between" points lie inside the union bounds but outside the window, the dialog (x
  // 200-1200, y 100-600) and the menu (x 420-620, y 700-1000).
  const Case cases[] = {
      {"the window", 1000, 750, true},
      {"the dialog beside the window", 250, 150, true},
      {"the dialog's far corner", 1200, 100, true},
      {"the menu below the window", 500, 1000, true},
      {"between dialog and menu, left of the window", 250, 900, false},
      {"right of the menu below the window", 700, 900, false},
      {"a hair below the menu", 500, std::nextafter(1000.0, 2e3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(selection.contains_global_point(c.x, c.y), c.inside) << c.what;
  // A canvas point of the dialog's corner is where the dialog is drawn in the frame.
  const auto corner = selection.map_global_point(200, 100);
  ASSERT_TRUE(corner);
  EXPECT_NEAR(corner->x, 100, 1e-9);
  EXPECT_NEAR(corner->y, 0, 1e-9);

  // The screenshot is asked for the area measured, from the window's corner.
  ASSERT_TRUE(selection.capture_frame());
  // The dialog closed and the window moved: the window alone, where it is now.
  service.upsert_window({7, {0, 0, 640, 480}, 500});
  ASSERT_TRUE(selection.capture_frame());
  const auto calls = service.screenshot_calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].config.width, 1000U);
  EXPECT_EQ(calls[0].config.height, 900U);
  // The first shot's source rect is the union measured from the window's corner: 200-400 = -200
  // and 100-300 = -200.
  EXPECT_EQ(calls[0].config.source_rect, (Rect{-200, -200, 1000, 900}));
  EXPECT_EQ(calls[1].config.source_rect, std::nullopt);
  // The moved window alone now covers 0,0 to 640,480.
  EXPECT_TRUE(selection.contains_global_point(10, 10));
  // 1300,150 lies beyond the dialog's right edge at 1200, so no remembered child holds it.
  EXPECT_FALSE(selection.contains_global_point(1300, 150)) << "never part of it";
  // A press on the dialog looked at just after the dialog closed with it is still the window's,
  // by its copies too, as the worker's is.
  const MacCaptureSelection copy = selection;
  // 1100,150 lies in the closed dialog as last seen, well within the 2 s kept. The copy answers
  // true because it shares the seen-children record.
  EXPECT_TRUE(copy.contains_global_point(1100, 150));
}

// capture_frame and map_global_point each query content once, which makes two deadlines, and only
// capture_frame takes a screenshot.
TEST_F(SelectionTest, EveryServiceCallHasABoundedDeadline) {
  const auto selection = window({0, 0, 1000, 500}, 2);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(selection.capture_frame());
  ASSERT_TRUE(selection.map_global_point(1, 1));
  const auto after = std::chrono::steady_clock::now();

  const auto content = service.content_deadlines();
  ASSERT_EQ(content.size(), 2U);
  for (const auto d : content) {
    EXPECT_GE(d, before + timeouts::kShareableContent);
    EXPECT_LE(d, after + timeouts::kShareableContent);
  }
  const auto shots = service.screenshot_calls();
  ASSERT_EQ(shots.size(), 1U);
  EXPECT_LE(shots[0].deadline, after + timeouts::kScreenshot);
}

}  // namespace
}  // namespace capture_macos
