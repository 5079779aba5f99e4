// Every input asks the X server where it landed; each time the server is waited on costs the
// input a round trip. What is asked of many windows is asked of them all at once, so that the
// cost of an input does not grow with the windows on the screen, and one lookup lists the
// application's windows once.
#include <gtest/gtest.h>

#include <csignal>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_display.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"
#include "connection.hpp"
#include "fixture.hpp"
#include "round_trips.hpp"
#include "services.hpp"

#include <X11/Xlib.h>

namespace capture_macos::x11 {
namespace {

using namespace test_support;

Deadline soon() { return timeouts::deadline_in(timeouts::kShareableContent); }

std::uint64_t trips_of(const std::function<void()>& ask) {
  const auto before = round_trips::total();
  ask();
  return round_trips::total() - before;
}

// Plain windows of one X client, each of one colour the server paints, mapped in one go.
class Windows {
 public:
  Windows() : display_(XOpenDisplay(nullptr)) { EXPECT_NE(display_, nullptr); }
  ~Windows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // `popup`: override-redirect, as menus are; `transient_for` makes it a dialog of that one.
  ::Window add(Rect frame, bool popup = false, ::Window transient_for = None) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = popup ? True : False;
    attributes.background_pixel = 0x336699;
    const ::Window id = XCreateWindow(display_, DefaultRootWindow(display_), int(frame.x), int(frame.y),
                                      unsigned(frame.width), unsigned(frame.height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    if (transient_for != None) XSetTransientForHint(display_, id, transient_for);
    XMapRaised(display_, id);
    XSync(display_, False);
    ids_.push_back(id);
    return id;
  }
  [[nodiscard]] const std::vector<::Window>& ids() const { return ids_; }

 private:
  Display* display_;
  std::vector<::Window> ids_;
};

std::unique_ptr<Connection> connect() {
  auto c = Connection::open("");
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

// One window or a screenful of them: each ask costs the same round trips.
TEST(X11RoundTrips, WhatIsAskedOfManyWindowsCostsWhatOneCosts) {
  auto c = connect();
  ASSERT_TRUE(c);
  Windows one;
  const ::Window first = one.add(Rect{10, 10, 200, 150});
  // Its menu and its dialog, which the listing of its child windows finds.
  one.add(Rect{220, 10, 100, 100}, true);
  one.add(Rect{10, 200, 150, 100}, false, first);

  struct Ask {
    const char* what;
    std::function<void(const std::vector<::Window>&)> ask;
  };
  const std::vector<Ask> asks{
      {"window_states", [&](const auto& ids) { window_states(*c, ids); }},
      {"client_windows", [&](const auto&) { client_windows(*c, soon()); }},
      {"ClientWindows", [&](const auto&) { ClientWindows().list(*c, soon()); }},
      {"window_pids", [&](const auto& ids) { window_pids(*c, ids); }},
      // Every other top-level window of its client may be one of its menus.
      {"child_windows", [&](const auto&) { child_windows(*c, {first}, window_states(*c, {first})); }},
      {"client_window_at", [&](const auto&) { client_window_at(*c, 20, 20, false); }},
  };
  const auto few = one.ids();
  std::vector<std::uint64_t> costs;
  for (const auto& a : asks) {
    trips_of([&] { a.ask(few); });  // the atoms are learned once
    costs.push_back(trips_of([&] { a.ask(few); }));
  }
  // More of its own windows above it, menus among them, and another client's.
  for (int i = 0; i < 24; ++i) one.add(Rect{400.0 + 20 * i, 400.0 + 10 * i, 120, 80}, i % 3 == 0);
  Windows others;
  for (int i = 0; i < 8; ++i) others.add(Rect{1200.0 + 10 * i, 10.0 + 10 * i, 60, 60}, i % 2 == 0);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    EXPECT_GT(costs[i], 0U) << asks[i].what << ": the counter saw nothing";
    EXPECT_EQ(trips_of([&] { asks[i].ask(one.ids()); }), costs[i]) << asks[i].what;
  }
}

Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// The services of one session over a connection the test can ask too.
struct Session {
  std::shared_ptr<CaptureDisplay> display;
  std::shared_ptr<Atspi> atspi = std::make_shared<Atspi>();
  Backends backends;

  static std::optional<Session> open() {
    auto opened = CaptureDisplay::open("");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return std::nullopt;
    Session s;
    s.display = *opened;
    s.backends.screen = make_screen_capture(s.display);
    s.backends.accessibility = make_accessibility(s.display, s.atspi);
    s.backends.permissions = make_permissions(s.display, s.atspi);
    return s;
  }
};

// A lookup costs the listing of its application's windows once (and the description of each
// but the one it already has), beside finding the window at the point or the focused one: not
// once more for each map of its windows it makes (the popup's scale, the focused element's
// placement).
TEST(X11RoundTrips, ALookupListsTheApplicationsWindowsOnce) {
  auto session = Session::open();
  ASSERT_TRUE(session);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(client->window())}));
  const Point p = centre(client->name_entry());
  // The tree is registered a little after the window shows.
  ASSERT_TRUE(eventually([&] {
    const auto t = semantic_target_at(session->backends, p.x, p.y);
    return t && t->role == "AXTextField";
  }));
  ASSERT_TRUE(eventually([&] { return focused_semantic_target(session->backends).has_value(); }));
  CaptureDisplay& display = *session->display;

  const auto listing = trips_of([&] { ASSERT_TRUE(display.shareable_content(soon())); });
  const auto focused = trips_of([&] { ASSERT_TRUE(display.focused_window()); });
  ASSERT_GT(listing, 0U);
  ASSERT_GT(focused, 0U);
  // What describing the client's listed windows costs, all but `known`.
  const auto described = [&](::Window known) {
    std::uint64_t sum = 0;
    auto content = display.shareable_content(soon());
    EXPECT_TRUE(content);
    if (!content) return sum;
    for (const auto& w : content->windows) {
      if (w.owner_pid == client->pid() && w.window_id != known) sum += trips_of([&] { display.window(w.window_id); });
    }
    return sum;
  };

  const auto focused_lookup = trips_of([&] { ASSERT_TRUE(focused_semantic_target(session->backends)); });
  EXPECT_LE(focused_lookup, focused + listing + described(None)) << "the focused element";

  const auto at_point = [&](const char* what) {
    std::optional<WindowAtPoint> under;
    const auto found = trips_of([&] { under = display.window_at(p.x, p.y); });
    ASSERT_TRUE(under) << what;
    const auto lookup = trips_of([&] { ASSERT_TRUE(semantic_target_at(session->backends, p.x, p.y)); });
    EXPECT_LE(lookup, found + listing + focused + described(under->window)) << what;
  };
  at_point("a point of its window");
  // A popup that no accessible window is: the lookup searches the application's windows for
  // what it shows, placed by the application's scale.
  ASSERT_EQ(::kill(client->pid(), SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return popup_at(p); }));
  at_point("a point of a popup its tree does not know");
}

}  // namespace
}  // namespace capture_macos::x11
