#include <gtest/gtest.h>

#include <algorithm>

#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"
#include "fixture.hpp"

namespace capture_macos::x11 {
namespace {

using capture_domain::TargetKind;
using namespace test_support;

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kGreen = 0x00ff00;
const Rgba kBlack{0, 0, 0, 255};

Deadline soon() { return timeouts::deadline_in(timeouts::kShareableContent); }

std::optional<WindowInfo> listed(ScreenCapture& screen, std::uint32_t id) {
  auto content = screen.shareable_content(soon());
  if (!content) return std::nullopt;
  for (const auto& w : content->windows) {
    if (w.window_id == id) return w;
  }
  return std::nullopt;
}

MacCaptureSelection window_selection(const X11Backends& backend, const TestClient& client, std::uint32_t canvas_w,
                                     std::uint32_t canvas_h) {
  auto filter = backend.screen->window_filter(client.window());
  EXPECT_TRUE(filter) << (filter ? "" : filter.error());
  return MacCaptureSelection(backend.backends(), WindowTarget{client.window()}, client.pid(),
                             filter ? *filter : nullptr, canvas_w, canvas_h, TargetKind::Window);
}

Rgba at(const MacCaptureSelection& selection, const MacCapturedFrame& frame, double x, double y) {
  const auto p = selection.map_global_point(x, y);
  EXPECT_TRUE(p);
  return p ? pixel(frame.pixels, frame.width, p->x, p->y) : Rgba{};
}

Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

TEST(X11ShareableContent, ListsWindowsWhereTheyAreWithTheirOwnerAndTheDisplay) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{150, 120, 400, 300}, kRed});
  ASSERT_TRUE(client);

  const auto window = listed(*backend->screen, client->window());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->frame, (Rect{150, 120, 400, 300}));
  EXPECT_EQ(window->owner_pid, client->pid());

  auto content = backend->screen->shareable_content(soon());
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1U);
  EXPECT_EQ(content->displays[0].frame, (Rect{0, 0, 2560, 1440}));
  EXPECT_EQ(content->displays[0].width, 2560U);
  EXPECT_EQ(content->displays[0].height, 1440U);

  // Measured afresh: a move shows at once in the selection's geometry.
  const auto selection = window_selection(*backend, *client, 400, 300);
  ASSERT_TRUE(xdotool({"windowmove", "--sync", std::to_string(client->window()), "700", "500"}));
  ASSERT_TRUE(eventually([&] {
    const auto m = selection.metadata();
    return m && m->source_bounds.x == 700 && m->source_bounds.y == 500;
  }));
  EXPECT_TRUE(selection.contains_global_point(750, 550));
  EXPECT_FALSE(selection.contains_global_point(200, 200));
}

TEST(X11ShareableContent, AWindowThatHasGoneAnswersClosed) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({});
  ASSERT_TRUE(client);
  const auto selection = window_selection(*backend, *client, 400, 300);
  ASSERT_TRUE(selection.capture_frame());
  const std::uint32_t id = client->window();

  client->stop();
  ASSERT_TRUE(eventually([&] { return !listed(*backend->screen, id); }));

  const auto metadata = selection.metadata();
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().text(), "selected target is closed");
  const auto frame = selection.capture_frame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), MacCaptureError::Kind::TargetClosed);
  EXPECT_FALSE(selection.contains_global_point(150, 150));
  // The backend's own texts say closed too, in the words the layer classifies.
  const auto shot = backend->screen->screenshot(selection.content_filter(), {400, 300}, soon());
  ASSERT_FALSE(shot);
  EXPECT_EQ(classify_capture_error(shot.error()).kind(), MacCaptureError::Kind::TargetClosed);
  const auto filter = backend->screen->window_filter(id);
  ASSERT_FALSE(filter);
  EXPECT_EQ(classify_capture_error(filter.error()).kind(), MacCaptureError::Kind::TargetClosed);
}

// The canvas sizes a session may have: the window's own, smaller, and of another aspect.
struct CanvasCase {
  std::uint32_t width;
  std::uint32_t height;
};

void PrintTo(const CanvasCase& c, std::ostream* out) { *out << c.width << "x" << c.height; }

class X11WindowCapture : public ::testing::TestWithParam<CanvasCase> {};

TEST_P(X11WindowCapture, ReadsTheWindowItselfAlsoWhileCovered) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, kRed});
  ASSERT_TRUE(client);
  const auto selection = window_selection(*backend, *client, GetParam().width, GetParam().height);
  const Point red = centre(client->colour_area());

  // Another window on top of the colour block: the screen shows blue there now.
  SolidWindow cover(client->colour_area(), kBlue);
  auto displays = backend->screen->shareable_content(soon());
  ASSERT_TRUE(displays && !displays->displays.empty());
  auto screen = backend->screen->display_filter(displays->displays[0].display_id);
  ASSERT_TRUE(screen);
  auto on_screen = backend->screen->screenshot(*screen, {2560, 1440}, soon());
  ASSERT_TRUE(on_screen && on_screen->rgba);
  EXPECT_EQ(pixel(*on_screen->rgba, 2560, red.x, red.y), rgb(kBlue));

  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->width, GetParam().width);
  EXPECT_EQ(frame->height, GetParam().height);
  EXPECT_EQ(at(selection, *frame, red.x, red.y), rgb(kRed));
  // The entries below the block are drawn by the toolkit: not the block's colour.
  const Point name = centre(client->name_entry());
  EXPECT_NE(at(selection, *frame, name.x, name.y), rgb(kRed));
  // Where the canvas is wider than the window, the letterbox is opaque black.
  const auto& t = frame->metadata.transform;
  if (t.offset_x >= 1) {
    const std::uint32_t middle_row = frame->height / 2;
    EXPECT_EQ(pixel(frame->pixels, frame->width, 0, middle_row), kBlack);
  }
}

INSTANTIATE_TEST_SUITE_P(Canvases, X11WindowCapture,
                         ::testing::Values(CanvasCase{400, 300}, CanvasCase{200, 150}, CanvasCase{800, 300}),
                         [](const auto& p) {
                           return std::to_string(p.param.width) + "x" + std::to_string(p.param.height);
                         });

TEST(X11DisplayCapture, ReadsTheScreenAreaScaledWithoutTheCursor) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  SolidWindow green(Rect{200, 200, 400, 400}, kGreen);
  SolidWindow blue(Rect{1600, 800, 300, 300}, kBlue);
  // The pointer rests in the middle of the green window.
  ASSERT_TRUE(xdotool({"mousemove", "--sync", "400", "400"}));

  auto content = backend->screen->shareable_content(soon());
  ASSERT_TRUE(content && !content->displays.empty());
  const auto display = content->displays[0];
  auto filter = backend->screen->display_filter(display.display_id);
  ASSERT_TRUE(filter) << filter.error();
  EXPECT_EQ((*filter)->content_rect(), display.frame);
  const MacCaptureSelection selection(backend->backends(), DisplayTarget{display.display_id}, std::nullopt, *filter,
                                      1280, 720, TargetKind::Display);

  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(at(selection, *frame, 300, 300), rgb(kGreen));
  EXPECT_EQ(at(selection, *frame, 1750, 950), rgb(kBlue));
  EXPECT_EQ(at(selection, *frame, 1000, 100), kBlack);  // the bare root window
  for (double dx = -12; dx <= 12; dx += 2) {
    for (double dy = -12; dy <= 12; dy += 2) {
      ASSERT_EQ(at(selection, *frame, 400 + dx, 400 + dy), rgb(kGreen)) << dx << "," << dy;
    }
  }
}

}  // namespace
}  // namespace capture_macos::x11
