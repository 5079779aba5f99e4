// An application's dialogs and menus are windows of their own on X11: a recording of its window
// holds them, and nothing of other applications.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "capture_display.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"
#include "connection.hpp"
#include "fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace capture_macos::x11 {
namespace {

using capture_domain::TargetKind;
using namespace test_support;

Deadline soon() { return timeouts::deadline_in(timeouts::kShareableContent); }

bool viewable(::Window id) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XWindowAttributes a{};
  const bool shown = XGetWindowAttributes(d, id, &a) != 0 && a.map_state == IsViewable;
  XCloseDisplay(d);
  return shown;
}

// The windows of one X client (one connection), each of one colour the server paints.
class Client {
 public:
  struct Window {
    Rect frame;
    std::uint32_t rgb = 0;
    ::Window transient_for = None;  // None: not transient; the root: for its group
    bool has_transient_for = false;
    bool popup = false;  // override-redirect, as menus are
    ::Window leader = None;
    ::Window group = None;  // WM_HINTS' window group
  };

  Client() : display_(XOpenDisplay(nullptr)) { EXPECT_NE(display_, nullptr); }
  ~Client() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Made and shown.
  ::Window make(const Window& w) {
    const ::Window id = create(w);
    // A manager that has just taken the screen may drop the requests it got while it started:
    // asked again until it shows.
    EXPECT_TRUE(eventually([&] {
      XMapRaised(display_, id);
      XSync(display_, False);
      return viewable(id);
    })) << "window "
        << id << " did not show";
    return id;
  }

  ::Window create(const Window& w) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = w.popup ? True : False;
    attributes.background_pixel = w.rgb;
    const ::Window id = XCreateWindow(display_, DefaultRootWindow(display_), int(w.frame.x), int(w.frame.y),
                                      unsigned(w.frame.width), unsigned(w.frame.height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    // Where it is asked to be, also under a manager.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = int(w.frame.x);
    hints.y = int(w.frame.y);
    hints.width = int(w.frame.width);
    hints.height = int(w.frame.height);
    XSetWMNormalHints(display_, id, &hints);
    if (w.has_transient_for) XSetTransientForHint(display_, id, w.transient_for);
    if (w.leader != None) {
      const unsigned long leader = w.leader;
      XChangeProperty(display_, id, XInternAtom(display_, "WM_CLIENT_LEADER", False), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&leader), 1);
    }
    if (w.group != None) {
      XWMHints wm_hints{};
      wm_hints.flags = WindowGroupHint;
      wm_hints.window_group = w.group;
      XSetWMHints(display_, id, &wm_hints);
    }
    return id;
  }
  void unmap(::Window id) {
    XUnmapWindow(display_, id);
    XSync(display_, False);
  }
  [[nodiscard]] ::Window root() const { return DefaultRootWindow(display_); }

 private:
  Display* display_;
};

std::optional<WindowInfo> listed(ScreenCapture& screen, ::Window id) {
  auto content = screen.shareable_content(soon());
  if (!content) return std::nullopt;
  for (const auto& w : content->windows) {
    if (w.window_id == id) return w;
  }
  return std::nullopt;
}

bool inside(const Rect& r, Point p) { return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height; }

std::vector<Rect> sorted(std::vector<Rect> rects) {
  std::sort(rects.begin(), rects.end(),
            [](const Rect& a, const Rect& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  return rects;
}

class X11ChildWindows : public OnEachDesktop {};

constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kYellow = 0xffff00;
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kMagenta = 0xff00ff;
constexpr std::uint32_t kCyan = 0x00ffff;

// The window (red) with a dialog larger than it (green), the dialog's menu hanging out of it
// (yellow), another client's window over them (blue), and the same client's second window
// (magenta) with a dialog of its own (cyan): the recording of the red window holds the green
// and yellow ones, drawn over it as they stack, and neither the blue nor the second window's.
TEST_P(X11ChildWindows, AWindowsDialogsAndMenusAreInItsRecording) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Client app;
  Client other;
  const ::Window main = app.make({Rect{100, 100, 400, 300}, kRed});
  const ::Window dialog = app.make({Rect{300, 250, 500, 400}, kGreen, main, true});
  const ::Window menu = app.make({Rect{700, 600, 150, 200}, kYellow, dialog, true, true});
  const ::Window second = app.make({Rect{1400, 100, 300, 200}, kMagenta});
  const ::Window second_dialog = app.make({Rect{1450, 350, 200, 100}, kCyan, second, true});

  // Settled where the manager put them: the same in two listings running.
  std::optional<WindowInfo> window;
  std::map<::Window, Rect> frames;
  std::map<::Window, Rect> before;
  std::optional<WindowInfo> second_listed;
  std::optional<WindowInfo> dialog_listed;
  ASSERT_TRUE(eventually([&] {
    auto content = backend->screen->shareable_content(soon());
    if (!content) return false;
    before = std::exchange(frames, {});
    window.reset();
    second_listed.reset();
    dialog_listed.reset();
    for (const auto& w : content->windows) {
      frames[w.window_id] = w.frame;
      if (w.window_id == main) window = w;
      if (w.window_id == second) second_listed = w;
      if (w.window_id == dialog) dialog_listed = w;
    }
    return window && second_listed && dialog_listed && window->child_frames.size() == 2 &&
           second_listed->child_frames.size() == 1 && frames == before;
  })) << (window ? window->child_frames.size() : 0);
  const Rect own = window->frame;
  const Rect dialog_frame = frames[dialog];
  const Rect menu_frame{700, 600, 150, 200};  // no manager moves a menu
  EXPECT_EQ(sorted(window->child_frames), sorted({dialog_frame, menu_frame}));
  EXPECT_EQ(second_listed->child_frames, std::vector<Rect>{frames[second_dialog]});
  EXPECT_EQ(dialog_listed->child_frames, std::vector<Rect>{menu_frame});

  // Another application's window over the window, the dialog and the menu.
  const Rect cover{own.x + own.width - 60, own.y + 40, dialog_frame.x + dialog_frame.width - own.x - own.width + 120,
                   menu_frame.y + 50 - own.y - 40};
  other.make({cover, kBlue, None, false, true});

  auto filter = backend->screen->window_filter(static_cast<std::uint32_t>(main));
  ASSERT_TRUE(filter);
  const double left = std::min(own.x, dialog_frame.x);
  const double top = std::min(own.y, dialog_frame.y);
  const double right = std::max({own.x + own.width, dialog_frame.x + dialog_frame.width, 850.0});
  const double bottom = std::max({own.y + own.height, dialog_frame.y + dialog_frame.height, 800.0});
  const auto canvas_w = static_cast<std::uint32_t>(right - left);
  const auto canvas_h = static_cast<std::uint32_t>(bottom - top);
  const MacCaptureSelection selection(backend->backends(), WindowTarget{static_cast<std::uint32_t>(main)}, std::nullopt,
                                      *filter, canvas_w, canvas_h, TargetKind::Window);
  const auto m = selection.metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->source_bounds, (capture_domain::SourceBoundsPoints{left, top, right - left, bottom - top}));

  struct Probe {
    const char* what;
    Point at;
    bool contained;
    std::optional<std::uint32_t> colour;  // none: off every window of the recording
  };
  const Point on_own{own.x + 10, own.y + own.height - 10};
  const Point own_under_dialog{dialog_frame.x + 10, own.y + own.height - 10};
  const Point on_dialog{dialog_frame.x + 10, dialog_frame.y + dialog_frame.height - 10};
  const Point dialog_under_cover{dialog_frame.x + dialog_frame.width - 10, dialog_frame.y + 20};
  const Point own_under_cover{own.x + own.width - 30, own.y + 50};
  const Point menu_under_cover{std::max(menu_frame.x, dialog_frame.x + dialog_frame.width) + 5, menu_frame.y + 10};
  const Point on_menu{menu_frame.x + 75, menu_frame.y + menu_frame.height - 10};
  const Point between{right - 5, top + 5};
  const std::vector<Probe> probes{
      {"the window", on_own, true, kRed},
      {"the window under its dialog", own_under_dialog, true, kGreen},
      {"the dialog", on_dialog, true, kGreen},
      {"the dialog under the other application", dialog_under_cover, true, kGreen},
      {"the window under the other application", own_under_cover, true, kRed},
      {"the menu under the other application", menu_under_cover, true, kYellow},
      {"the menu beside the dialog", on_menu, true, kYellow},
      {"off every window of the recording", between, false, std::nullopt},
      {"the second window", {1410, frames[second].y + 10}, false, std::nullopt},
  };
  // Each probe is where the test means it to be.
  ASSERT_TRUE(inside(dialog_frame, own_under_dialog) && inside(own, own_under_dialog));
  ASSERT_TRUE(!inside(dialog_frame, on_own) && !inside(dialog_frame, own_under_cover) &&
              inside(cover, own_under_cover));
  ASSERT_TRUE(inside(cover, dialog_under_cover) && inside(cover, menu_under_cover) && !inside(cover, on_menu));
  ASSERT_TRUE(inside(menu_frame, menu_under_cover) && !inside(dialog_frame, menu_under_cover));
  ASSERT_TRUE(!inside(dialog_frame, on_menu) && !inside(own, between) && !inside(dialog_frame, between));

  // The frames come whole once every window has drawn.
  std::optional<MacCapturedFrame> frame;
  const auto colour_at = [&](Point p) {
    const auto c = selection.map_global_point(p.x, p.y);
    return c ? pixel(frame->pixels, frame->width, c->x, c->y) : Rgba{};
  };
  EXPECT_TRUE(eventually([&] {
    auto f = selection.capture_frame();
    if (!f) return false;
    frame = std::move(*f);
    return std::all_of(probes.begin(), probes.end(),
                       [&](const Probe& p) { return !p.colour || colour_at(p.at) == rgb(*p.colour); });
  }));
  ASSERT_TRUE(frame);
  for (const auto& p : probes) {
    EXPECT_EQ(selection.contains_global_point(p.at.x, p.at.y), p.contained) << p.what;
    if (p.colour) {
      EXPECT_EQ(colour_at(p.at), rgb(*p.colour)) << p.what;
    } else if (p.contained || inside({left, top, right - left, bottom - top}, p.at)) {
      EXPECT_EQ(colour_at(p.at), (Rgba{0, 0, 0, 255})) << p.what;
    }
  }

  // Closed, they are gone from it again.
  app.unmap(menu);
  app.unmap(dialog);
  EXPECT_TRUE(eventually([&] {
    const auto now = selection.metadata();
    return now && now->source_bounds == capture_domain::SourceBoundsPoints{own.x, own.y, own.width, own.height};
  }));
  // A press there a moment after still was one on the dialog; later ones are not.
  EXPECT_TRUE(eventually([&] { return !selection.contains_global_point(on_dialog.x, on_dialog.y); }));
}

INSTANTIATE_TEST_SUITE_P(Managers, X11ChildWindows, each_desktop(), desktop_name);

// Which of a client's windows belong to which: a dialog transient for the group, a dialog of a
// dialog, a menu that names no window but opened on it, and what belongs elsewhere.
TEST(X11ChildWindowsOfAClient, FollowTransienceGroupsAndWhereAPopupOpened) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Client app;
  Client other;
  // Its own group, as toolkits set it; the group's leader may be an unmapped window.
  const ::Window leader = app.create({Rect{0, 0, 1, 1}, 0, None, false, true});
  const ::Window main = app.make({Rect{100, 100, 400, 300}, kRed, None, false, false, None, leader});
  struct Case {
    const char* what;
    Client::Window window;
    bool child;
  };
  const ::Window dialog = app.make({Rect{150, 150, 200, 100}, kGreen, main, true});
  const Case cases[] = {
      {"a dialog of its dialog", {Rect{600, 100, 100, 100}, kGreen, dialog, true}, true},
      {"a menu touching it, naming no window", {Rect{500, 120, 80, 80}, kYellow, None, false, true}, true},
      {"a menu far from it, naming no window", {Rect{1500, 900, 80, 80}, kYellow, None, false, true}, false},
      {"a window of its own", {Rect{900, 500, 100, 100}, kMagenta}, false},
      {"a dialog for its group", {Rect{900, 100, 100, 100}, kCyan, app.root(), true, false, None, leader}, true},
      {"a dialog for its group's leader", {Rect{1100, 100, 100, 100}, kCyan, leader, true, false, None, leader}, true},
      {"a dialog for another group", {Rect{1300, 100, 100, 100}, kCyan, app.root(), true, false, None, main}, false},
  };
  std::vector<::Window> made;
  for (const auto& c : cases) made.push_back(app.make(c.window));
  other.make({Rect{120, 120, 50, 50}, kBlue, main, true});

  std::optional<WindowInfo> window;
  ASSERT_TRUE(eventually([&] {
    window = listed(*backend->screen, main);
    return window && window->child_frames.size() >= 5;
  }));
  const auto& children = window->child_frames;
  EXPECT_NE(std::find(children.begin(), children.end(), Rect{150, 150, 200, 100}), children.end()) << "its dialog";
  for (std::size_t i = 0; i < made.size(); ++i) {
    const bool found = std::find(children.begin(), children.end(), cases[i].window.frame) != children.end();
    EXPECT_EQ(found, cases[i].child) << cases[i].what;
  }
  EXPECT_EQ(std::find(children.begin(), children.end(), Rect{120, 120, 50, 50}), children.end())
      << "another client's window transient for it";
}

// Where the server cannot name a window's owner (no X-Resource, no _NET_WM_PID), every window of
// one client has one stand-in owner (that of its client leader, else its own), so a recording
// of its window keeps what is clicked in its dialog and its menu, and still refuses another
// client's window.
TEST(X11ChildWindowsOfAClient, AnUnknownOwnerIsSharedByEveryWindowOfAClient) {
  auto server = ServerWithoutClientIds::start();
  ASSERT_TRUE(server);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Client app;
  Client led;  // its windows name the application's window as their client leader
  Client stranger;
  const ::Window main = app.make({Rect{100, 100, 400, 300}, kRed});
  const ::Window dialog = app.make({Rect{600, 100, 300, 200}, kGreen, main, true});
  const ::Window menu = app.make({Rect{600, 400, 100, 150}, kYellow, dialog, true, true});
  const ::Window follower = led.make({Rect{1000, 100, 200, 200}, kCyan, None, false, false, main});
  const ::Window alone = stranger.make({Rect{1300, 100, 200, 200}, kBlue});

  std::map<::Window, std::optional<std::int32_t>> owners;
  ASSERT_TRUE(eventually([&] {
    auto content = backend->screen->shareable_content(soon());
    if (!content) return false;
    for (const auto& w : content->windows) owners[w.window_id] = w.owner_pid;
    return owners.contains(main) && owners.contains(menu) && owners.contains(follower) && owners.contains(alone);
  }));
  ASSERT_TRUE(owners[main]);
  EXPECT_LT(*owners[main], 0);
  EXPECT_EQ(owners[dialog], owners[main]);
  EXPECT_EQ(owners[menu], owners[main]);
  EXPECT_EQ(owners[follower], owners[main]);
  EXPECT_NE(owners[alone], owners[main]);

  auto filter = backend->screen->window_filter(static_cast<std::uint32_t>(main));
  ASSERT_TRUE(filter);
  const MacCaptureSelection selection(backend->backends(), WindowTarget{static_cast<std::uint32_t>(main)}, owners[main],
                                      *filter, 800, 450, TargetKind::Window);
  const struct {
    const char* what;
    Point at;
    bool kept;
  } clicks[] = {
      {"the window", {150, 150}, true},
      {"its dialog", {650, 150}, true},
      {"the dialog's menu", {650, 450}, true},
      {"another client's window", {1350, 150}, false},
  };
  for (const auto& c : clicks) {
    const auto target = semantic_target_at(backend->backends(), c.at.x, c.at.y);
    ASSERT_TRUE(target) << c.what;
    EXPECT_EQ(selection.accepts_interaction_target(target), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace capture_macos::x11
