#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "capture_display.hpp"
#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"
#include "fixture.hpp"

#include <X11/Xatom.h>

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

  // Another application's window on top of the colour block: the screen shows blue there now.
  auto cover = Program::terminal(int(red.x) - 50, int(red.y) - 50, kBlue);
  ASSERT_TRUE(cover);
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

MacCaptureSelection display_selection(const X11Backends& backend, const DisplayInfo& display, std::uint32_t canvas_w,
                                      std::uint32_t canvas_h) {
  auto filter = backend.screen->display_filter(display.display_id);
  EXPECT_TRUE(filter) << (filter ? "" : filter.error());
  EXPECT_EQ(filter ? (*filter)->content_rect() : Rect{}, display.frame);
  return MacCaptureSelection(backend.backends(), DisplayTarget{display.display_id}, std::nullopt,
                             filter ? *filter : nullptr, canvas_w, canvas_h, TargetKind::Display);
}

TEST(X11DisplayCapture, ReadsTheScreenAreaScaledWithoutTheCursor) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto green = TestClient::start({Rect{200, 200, 400, 400}, kGreen});
  auto blue = TestClient::start({Rect{1600, 800, 300, 300}, kBlue});
  ASSERT_TRUE(green && blue);
  // The pointer rests in the middle of the green area. Moved there from beside it: xdotool's
  // --sync waits for a motion, and a pointer already there (a repeated run) makes none.
  const Point g = centre(green->colour_area());
  const std::string gx = std::to_string(int(g.x));
  const std::string gy = std::to_string(int(g.y));
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(int(g.x) + 1), gy, "mousemove", "--sync", gx, gy}));

  auto content = backend->screen->shareable_content(soon());
  ASSERT_TRUE(content && !content->displays.empty());
  const auto selection = display_selection(*backend, content->displays[0], 1280, 720);

  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  const Point b = centre(blue->colour_area());
  EXPECT_EQ(at(selection, *frame, b.x, b.y), rgb(kBlue));
  EXPECT_EQ(at(selection, *frame, 1000, 100), kBlack);  // the bare root window
  for (double dx = -12; dx <= 12; dx += 2) {
    for (double dy = -12; dy <= 12; dy += 2) {
      ASSERT_EQ(at(selection, *frame, g.x + dx, g.y + dy), rgb(kGreen)) << dx << "," << dy;
    }
  }
}

TEST(X11DisplayCapture, LeavesOurOwnWindowsOutShowingWhatLiesBeneath) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto other = TestClient::start({Rect{100, 100, 400, 300}, kRed});
  ASSERT_TRUE(other);
  const Rect red = other->colour_area();
  // Ours: over half of the other application's colour block, and alone on the bare root.
  SolidWindow over(Rect{red.x + red.width / 2, red.y, red.width, red.height}, kBlue);
  SolidWindow alone(Rect{1200, 600, 200, 200}, kGreen);

  auto content = backend->screen->shareable_content(soon());
  ASSERT_TRUE(content && !content->displays.empty());
  const auto& display = content->displays[0];
  const auto selection = display_selection(*backend, display, display.width, display.height);
  const Point covered{red.x + red.width * 0.75, red.y + red.height / 2};
  const Point beside{red.x + red.width * 1.25, red.y + red.height / 2};
  // The block comes whole once the application has drawn what our window hid.
  std::optional<MacCapturedFrame> frame;
  EXPECT_TRUE(eventually([&] {
    auto f = selection.capture_frame();
    if (!f) return false;
    frame = std::move(*f);
    return at(selection, *frame, covered.x, covered.y) == rgb(kRed);
  })) << at(selection, *frame, covered.x, covered.y);
  ASSERT_TRUE(frame);
  EXPECT_EQ(at(selection, *frame, red.x + 5, covered.y), rgb(kRed));
  EXPECT_EQ(at(selection, *frame, beside.x, beside.y), kBlack);
  EXPECT_EQ(at(selection, *frame, 1300, 700), kBlack);
}

// Under each kind of desktop: no window manager, a reparenting one, a compositing one.
class X11Desktop : public OnEachDesktop {};

// The window the backend lists for a test client, where the manager put it.
std::optional<WindowInfo> wait_listed(ScreenCapture& screen, std::uint32_t id) {
  std::optional<WindowInfo> out;
  eventually([&] {
    out = listed(screen, id);
    return out.has_value();
  });
  return out;
}

// An override-redirect window of this process, as a menu or a tooltip is.
class Popup {
 public:
  explicit Popup(Rect frame) {
    display_ = XOpenDisplay(nullptr);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0xffff00;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), int(frame.x), int(frame.y), unsigned(frame.width),
                            unsigned(frame.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Popup() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Popup(const Popup&) = delete;
  Popup& operator=(const Popup&) = delete;
  [[nodiscard]] ::Window id() const { return window_; }

 private:
  Display* display_ = nullptr;
  ::Window window_ = 0;
};

TEST_P(X11Desktop, TheWindowAtAPointIsTheTopmostAsSeenWithItsOwner) {
  auto backend = open_backend();
  auto display = CaptureDisplay::open("");
  ASSERT_TRUE(backend && display);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, kRed});
  ASSERT_TRUE(client);
  const auto app = wait_listed(*backend->screen, client->window());
  ASSERT_TRUE(app);
  // A terminal, which has no accessibility tree, over the application's lower right.
  auto terminal =
      Program::terminal(int(app->frame.x + app->frame.width / 2), int(app->frame.y + app->frame.height / 2), kBlue);
  ASSERT_TRUE(terminal);
  ASSERT_TRUE(xdotool({"windowraise", std::to_string(terminal->window())}));
  const Rect t = terminal->frame();

  struct Probe {
    const char* what;
    Point at;
    std::uint32_t window;
    pid_t pid;
  };
  const std::vector<Probe> probes{
      {"the application", {app->frame.x + 10, app->frame.y + 10}, client->window(), client->pid()},
      {"the terminal over it", {t.x + 10, t.y + 10}, terminal->window(), terminal->pid()},
      {"the terminal alone", {t.x + t.width - 10, t.y + t.height - 10}, terminal->window(), terminal->pid()},
  };
  ASSERT_TRUE(eventually([&] {
    const auto w = (*display)->window_at(t.x + 10, t.y + 10);
    return w && w->window == terminal->window();
  }));
  for (const auto& p : probes) {
    const auto w = (*display)->window_at(p.at.x, p.at.y);
    ASSERT_TRUE(w) << p.what;
    EXPECT_EQ(w->window, p.window) << p.what;
    EXPECT_EQ(w->pid, p.pid) << p.what;
  }
  const auto terminal_at = (*display)->window_at(t.x + 10, t.y + 10);
  ASSERT_TRUE(terminal_at);
  EXPECT_EQ(terminal_at->frame, t);

  // A menu of ours opened over both is above them all.
  const Popup menu(Rect{t.x - 20, t.y - 20, 60, 60});
  const auto on_menu = (*display)->window_at(t.x + 10, t.y + 10);
  ASSERT_TRUE(on_menu);
  EXPECT_EQ(on_menu->window, menu.id());
  EXPECT_EQ(on_menu->pid, ::getpid());
}

// GTK's own title bar: its shadow is drawn inside the window, which the frame and the pixels
// leave out; a point on the shadow is on what lies beneath.
TEST(X11ClientSideShadows, TheWindowIsWhatIsVisibleOfIt) {
  auto wm = WindowManager::start(WindowManager::Kind::Xfwm4Compositing);
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  auto display = CaptureDisplay::open("");
  ASSERT_TRUE(backend && display);
  auto terminal = Program::terminal(40, 40, kBlue);
  ASSERT_TRUE(terminal);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, kRed}, {"GTK_CSD=1"});
  ASSERT_TRUE(client);

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  long margins[4] = {0, 0, 0, 0};  // left, right, top, bottom
  XWindowAttributes attributes{};
  ASSERT_TRUE(eventually([&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    bool found = false;
    if (XGetWindowProperty(x, client->window(), XInternAtom(x, "_GTK_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &remaining, &raw) == Success &&
        raw != nullptr) {
      if (count == 4) {
        for (int i = 0; i < 4; ++i) margins[i] = reinterpret_cast<long*>(raw)[i];
        found = margins[0] > 0 && margins[3] > 0;
      }
      XFree(raw);
    }
    return found && XGetWindowAttributes(x, client->window(), &attributes) != 0 && attributes.map_state == IsViewable;
  })) << "GTK drew no shadows";
  int root_x = 0;
  int root_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, client->window(), DefaultRootWindow(x), 0, 0, &root_x, &root_y, &child);
  XCloseDisplay(x);
  const Rect visible{double(root_x + margins[0]), double(root_y + margins[2]),
                     double(attributes.width - margins[0] - margins[1]),
                     double(attributes.height - margins[2] - margins[3])};

  const auto window = listed(*backend->screen, client->window());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->frame, visible);
  const auto canvas_w = static_cast<std::uint32_t>(visible.width);
  const auto canvas_h = static_cast<std::uint32_t>(visible.height);
  const auto selection = window_selection(*backend, *client, canvas_w, canvas_h);
  const auto metadata = selection.metadata();
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->source_pixel_size.width, canvas_w);
  EXPECT_EQ(metadata->source_pixel_size.height, canvas_h);
  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  // The window's edges are its own colours, not a dark band of shadow.
  const auto light = [](Rgba c) { return c.r + c.g + c.b > 200; };
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> edges{
      {1, canvas_h / 2}, {canvas_w - 2, canvas_h / 2}, {canvas_w / 2, canvas_h - 2}};
  for (const auto& [ex, ey] : edges) {
    EXPECT_TRUE(light(pixel(frame->pixels, canvas_w, ex, ey)))
        << ex << "," << ey << " " << pixel(frame->pixels, canvas_w, ex, ey);
  }

  // The shadow's top left reaches over the terminal: there the terminal is hit.
  const double shadow_x = root_x + static_cast<double>(margins[0]) / 2;
  const double shadow_y = visible.y + 20;
  ASSERT_LT(terminal->frame().x, shadow_x);
  const auto below = (*display)->window_at(shadow_x, shadow_y);
  ASSERT_TRUE(below);
  EXPECT_EQ(below->window, terminal->window());
  const auto on_it = (*display)->window_at(visible.x + 10, visible.y + 20);
  ASSERT_TRUE(on_it);
  EXPECT_EQ(on_it->window, client->window());
  EXPECT_EQ(on_it->frame, visible);
}

// Minimised (unmapped by its manager), a window still exists: it gives its last picture, and
// its live one again once restored.
TEST(X11UnmappedWindow, GivesItsLastFrameThenLiveOnesWhenRestored) {
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, kRed});
  ASSERT_TRUE(client);
  const auto app = wait_listed(*backend->screen, client->window());
  ASSERT_TRUE(app);
  const auto selection = window_selection(*backend, *client, 400, 300);
  const Point red = centre(client->colour_area());
  const Point where{app->frame.x + red.x - 100, app->frame.y + red.y - 100};
  auto before = selection.capture_frame();
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_EQ(at(selection, *before, where.x, where.y), rgb(kRed));

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const auto viewable = [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(x, client->window(), &a) != 0 && a.map_state == IsViewable;
  };
  ASSERT_TRUE(xdotool({"windowminimize", "--sync", std::to_string(client->window())}));
  ASSERT_TRUE(eventually([&] { return !viewable(); }));
  for (const auto& size : {std::pair{400U, 300U}, std::pair{200U, 150U}}) {
    auto kept = backend->screen->screenshot(selection.content_filter(), {size.first, size.second}, soon());
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(kept->rgba);
    EXPECT_EQ(kept->rgba->size(), std::size_t{size.first} * size.second * 4);
  }
  auto hidden = selection.capture_frame();
  ASSERT_TRUE(hidden) << hidden.error().text();
  EXPECT_EQ(hidden->pixels, before->pixels);

  // Restored and typed into: the frames follow again.
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(client->window())}));
  ASSERT_TRUE(eventually(viewable));
  XCloseDisplay(x);
  const Rect name = client->name_entry();
  const Point entry{app->frame.x + name.x - 100 + 20, app->frame.y + name.y - 100 + name.height / 2};
  // Typed into again until it shows: the restored window may take the keyboard a moment later.
  EXPECT_TRUE(eventually(
      [&] {
        xdotool({"mousemove", "--sync", std::to_string(int(entry.x)), std::to_string(int(entry.y)), "click", "1",
                 "type", "WWWW"});
        auto live = selection.capture_frame();
        return live && live->pixels != before->pixels;
      },
      30s));
}

// Each picked window keeps its own last picture, whatever was captured since (another window
// of another size) and after it grew: unmapped, it gives exactly the frame captured last.
TEST(X11UnmappedWindow, EachKeepsItsOwnLastFrameAlsoAfterItGrew) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto red = TestClient::start({Rect{100, 100, 400, 300}, kRed});
  auto blue = TestClient::start({Rect{700, 100, 300, 200}, kBlue});
  ASSERT_TRUE(red && blue);
  auto red_filter = backend->screen->window_filter(red->window());
  auto blue_filter = backend->screen->window_filter(blue->window());
  ASSERT_TRUE(red_filter && blue_filter);
  const auto size_of = [&](std::uint32_t window) {
    auto info = listed(*backend->screen, window);
    EXPECT_TRUE(info);
    return info ? StreamConfiguration{static_cast<std::uint32_t>(info->frame.width),
                                      static_cast<std::uint32_t>(info->frame.height)}
                : StreamConfiguration{};
  };
  const auto shot = [&](const ContentFilterRef& filter, const StreamConfiguration& config) {
    auto taken = backend->screen->screenshot(filter, config, soon());
    EXPECT_TRUE(taken) << (taken ? "" : taken.error());
    return taken && taken->rgba ? *taken->rgba : std::vector<std::uint8_t>{};
  };

  ASSERT_FALSE(shot(*red_filter, size_of(red->window())).empty());
  ASSERT_TRUE(xdotool({"windowsize", "--sync", std::to_string(red->window()), "640", "480"}));
  StreamConfiguration grown;
  ASSERT_TRUE(eventually([&] {
    grown = size_of(red->window());
    return grown.width == 640 && grown.height == 480;
  }));
  const auto red_last = shot(*red_filter, grown);
  const StreamConfiguration blue_size = size_of(blue->window());
  const auto blue_last = shot(*blue_filter, blue_size);
  ASSERT_EQ(red_last.size(), std::size_t{640} * 480 * 4);
  ASSERT_FALSE(blue_last.empty());

  for (const auto* client : {red.get(), blue.get()}) {
    ASSERT_TRUE(xdotool({"windowunmap", "--sync", std::to_string(client->window())}));
  }
  EXPECT_TRUE(shot(*red_filter, grown) == red_last);
  EXPECT_TRUE(shot(*blue_filter, blue_size) == blue_last);
}

// The window-manager frame that holds `window` (the window itself without one).
::Window frame_of(std::uint32_t window) {
  auto c = Connection::open("");
  EXPECT_TRUE(c);
  return c ? toplevel_of(**c, window) : None;
}

// While one manager hands the screen to another, the new one lists few or none of the windows
// it has yet to take: the window stays listed throughout, each way, and is found where it is
// once the new manager has framed it.
TEST(X11ShareableContent, AWindowStaysListedWhileOneManagerReplacesAnother) {
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{150, 120, 400, 300}, kRed});
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_listed(*backend->screen, client->window()));
  for (const auto kind : {WindowManager::Kind::Metacity, WindowManager::Kind::Openbox}) {
    const ::Window before = frame_of(client->window());
    std::atomic<bool> handing{true};
    std::atomic<int> asked{0};
    std::atomic<int> missed{0};
    std::thread watch([&] {
      while (handing.load()) {
        ++asked;
        if (!listed(*backend->screen, client->window())) ++missed;
      }
    });
    const bool replaced = wm->replace_with(kind);
    const bool framed = replaced && eventually([&] {
                          const ::Window now = frame_of(client->window());
                          return now != before && now != client->window();
                        });
    handing.store(false);
    watch.join();
    ASSERT_TRUE(framed);
    EXPECT_EQ(missed.load(), 0) << "of " << asked.load() << " listings";
    // Where the new manager puts it, once it has placed it.
    EXPECT_TRUE(eventually([&] {
      const auto origin = window_origin(client->window());
      const auto now = listed(*backend->screen, client->window());
      return origin && now && now->frame.x == origin->x && now->frame.y == origin->y;
    }));
  }
}

// Only the X server says that a window has gone: destroyed, or withdrawn by its client. A
// minimised window stays.
TEST(X11ShareableContent, AWindowLeavesTheListingWithdrawnOrDestroyedNotMinimised) {
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  const struct {
    const char* name;
    std::function<void(TestClient&)> act;
    bool stays;
  } cases[] = {
      {"minimised",
       [](TestClient& c) {
         xdotool({"windowminimize", "--sync", std::to_string(c.window())});
       },
       true},
      {"withdrawn",
       [](TestClient& c) {
         xdotool({"windowunmap", "--sync", std::to_string(c.window())});
       },
       false},
      {"destroyed", [](TestClient& c) { c.stop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = TestClient::start({Rect{150, 120, 400, 300}, kRed});
    ASSERT_TRUE(client);
    const std::uint32_t id = client->window();
    ASSERT_TRUE(wait_listed(*backend->screen, id));
    c.act(*client);
    if (c.stays) {
      ASSERT_TRUE(eventually([&] {
        XWindowAttributes a;
        auto x = Connection::open("");
        return x && XGetWindowAttributes((*x)->display(), id, &a) != 0 && a.map_state != IsViewable;
      }));
      EXPECT_TRUE(listed(*backend->screen, id));
    } else {
      EXPECT_TRUE(eventually([&] { return !listed(*backend->screen, id); }));
    }
  }
}

// Another client holding the server grabbed answers nobody else: a listing asked meanwhile
// gives up by its deadline, in the words the layer knows for it, also while another thread
// waits on the server with the display in hand, and the next one after the grab answers. The
// grab is a client of the test's own, let go once the listings have answered (at most 20 s).
TEST(X11ShareableContent, AListingWhileTheServerIsGrabbedGivesUpByItsDeadline) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({});
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_listed(*backend->screen, client->window()));
  auto filter = backend->screen->window_filter(client->window());
  ASSERT_TRUE(filter);

  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  XGrabServer(grabber);
  XSync(grabber, False);
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  std::chrono::steady_clock::time_point released;
  std::thread release([&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return answered; });
    XUngrabServer(grabber);
    XSync(grabber, False);
    released = std::chrono::steady_clock::now();
  });
  const auto first = backend->screen->shareable_content(std::chrono::steady_clock::now() + 500ms);
  std::atomic<bool> shooting{false};
  std::thread shot([&] {
    shooting.store(true);
    (void)backend->screen->screenshot(*filter, {400, 300}, std::chrono::steady_clock::now() + 60s);
  });
  ASSERT_TRUE(eventually([&] { return shooting.load(); }));
  const auto second = backend->screen->shareable_content(std::chrono::steady_clock::now() + 500ms);
  const auto gave_up = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex);
    answered = true;
  }
  changed.notify_all();
  release.join();
  shot.join();
  XCloseDisplay(grabber);

  EXPECT_LT(gave_up, released) << "the listings waited for the grab to end";
  for (const auto* content : {&first, &second}) {
    ASSERT_FALSE(*content);
    EXPECT_EQ(content->error(), kShareableContentTimedOut);
    EXPECT_TRUE(went_unanswered(classify_capture_error(content->error())));
  }
  EXPECT_TRUE(listed(*backend->screen, client->window()));
}

INSTANTIATE_TEST_SUITE_P(Managers, X11Desktop, each_desktop(), desktop_name);

// Monitors set on one screen, as tiled and some docked screens are, are the displays; the
// list follows RandR's changes.
TEST(X11Monitors, EachRandrMonitorIsADisplay) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto content = backend->screen->shareable_content(soon());
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1U);
  auto client = TestClient::start({Rect{1400, 200, 400, 300}, kRed});
  ASSERT_TRUE(client);

  // The screen's own monitor again afterwards, whatever happens.
  struct Restore {
    ~Restore() {
      run({"xrandr", "--delmonitor", "right"});
      run({"xrandr", "--delmonitor", "left"});
    }
  } restore;
  ASSERT_TRUE(run({"xrandr", "--setmonitor", "left", "1280/338x1440/190+0+0", "screen"}));
  ASSERT_TRUE(run({"xrandr", "--setmonitor", "right", "1280/338x1440/190+1280+0", "none"}));
  ASSERT_TRUE(eventually([&] {
    content = backend->screen->shareable_content(soon());
    return content && content->displays.size() == 2;
  }));
  std::vector<Rect> frames;
  for (const auto& d : content->displays) frames.push_back(d.frame);
  std::sort(frames.begin(), frames.end(), [](const Rect& a, const Rect& b) { return a.x < b.x; });
  EXPECT_EQ(frames, (std::vector<Rect>{{0, 0, 1280, 1440}, {1280, 0, 1280, 1440}}));

  const auto right = *std::find_if(content->displays.begin(), content->displays.end(),
                                   [](const DisplayInfo& d) { return d.frame.x == 1280; });
  EXPECT_EQ(right.width, 1280U);
  EXPECT_EQ(right.height, 1440U);
  const auto selection = display_selection(*backend, right, 640, 720);
  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->metadata.transform.scale, 0.5);
  const Point red = centre(client->colour_area());
  EXPECT_EQ(at(selection, *frame, red.x, red.y), rgb(kRed));

  ASSERT_TRUE(run({"xrandr", "--delmonitor", "right"}));
  EXPECT_TRUE(eventually([&] {
    content = backend->screen->shareable_content(soon());
    return content && content->displays.size() == 1;
  }));
}

}  // namespace
}  // namespace capture_macos::x11
