#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <set>

#include "atspi.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "fixture.hpp"
#include "registered_client.hpp"

namespace capture_macos::x11 {
namespace {

using capture_domain::TargetKind;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;

Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

bool contains(const Rect& r, const Point& p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

bool within_rect(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 &&
         inner.y + inner.height <= outer.y + outer.height + 1;
}

constexpr const char* kQtLineEdits = "/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets/lineedits/lineedits";

bool near(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= 2 && std::fabs(a.y - b.y) <= 2 && std::fabs(a.width - b.width) <= 2 &&
         std::fabs(a.height - b.height) <= 2;
}

// The owner the backend lists for a window.
std::optional<std::int32_t> owner_listed(X11Backends& backend, std::uint32_t window) {
  const auto content = backend.screen->shareable_content(std::chrono::steady_clock::now() + 5s);
  if (!content) return std::nullopt;
  for (const auto& w : content->windows) {
    if (w.window_id == window) return w.owner_pid;
  }
  return std::nullopt;
}

std::string describe(const std::optional<SemanticTarget>& t) {
  if (!t) return "nothing";
  std::string out = t->role.value_or("-") + " '" + t->label.value_or("") + "'";
  if (t->bounds) {
    out += " " + std::to_string(static_cast<int>(t->bounds->x)) + "," + std::to_string(static_cast<int>(t->bounds->y)) +
           " " + std::to_string(static_cast<int>(t->bounds->width)) + "x" +
           std::to_string(static_cast<int>(t->bounds->height));
  }
  return out;
}

// The selection a recording of `window` makes, by its content filter, its canvas the size of
// what the filter shows unless `canvas` names one. Nothing (and a test failure) without a filter.
struct Canvas {
  std::uint32_t width, height;
};
std::optional<MacCaptureSelection> window_selection(const X11Backends& backend, std::uint32_t window,
                                                    std::optional<std::int32_t> pid,
                                                    std::optional<Canvas> canvas = std::nullopt) {
  auto filter = backend.screen->window_filter(window);
  if (!filter) {
    ADD_FAILURE() << "no content filter for window " << window;
    return std::nullopt;
  }
  const Rect shown = (*filter)->content_rect();
  const Canvas size =
      canvas.value_or(Canvas{static_cast<std::uint32_t>(shown.width), static_cast<std::uint32_t>(shown.height)});
  return MacCaptureSelection(backend.backends(), WindowTarget{window}, pid, *filter, size.width, size.height,
                             TargetKind::Window);
}

// What the masking paints over a sensitive element.
const Rgba kMask{16, 17, 20, 255};

// A frame of `selection` with its sensitive elements masked, read at global points.
struct MaskedFrame {
  const MacCaptureSelection& selection;
  MacCapturedFrame frame;
  [[nodiscard]] Rgba at(const Point& p) const {
    const auto c = selection.map_global_point(p.x, p.y);
    return pixel(frame.pixels, frame.width, c->x, c->y);
  }
};
// Nothing (and a test failure) when the frame could not be captured.
std::optional<MaskedFrame> masked_frame(const MacCaptureSelection& selection) {
  auto captured = selection.capture_frame();
  if (!captured) {
    ADD_FAILURE() << captured.error().text();
    return std::nullopt;
  }
  selection.mask_sensitive_targets(*captured, {});
  return MaskedFrame{selection, std::move(*captured)};
}

// The client's accessibility tree is registered a little after its window shows.
std::optional<SemanticTarget> target_at(const Backends& backends, Point p) {
  std::optional<SemanticTarget> found;
  eventually([&] {
    found = semantic_target_at(backends, p.x, p.y);
    return found && found->role == "AXTextField";
  });
  return found;
}

struct EntryCase {
  const char* label;
  std::optional<std::string> subrole;
  bool sensitive;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.label; }

class X11ElementAtPoint : public ::testing::TestWithParam<EntryCase> {};

TEST_P(X11ElementAtPoint, ReadsTheEntryUnderThePoint) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  const bool secret = std::string(GetParam().label) == "Secret";
  const Rect entry = secret ? client->secret_entry() : client->name_entry();

  const auto target = target_at(backend->backends(), centre(entry));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->role, "AXTextField");
  EXPECT_EQ(target->subrole, GetParam().subrole);
  EXPECT_EQ(target->label, GetParam().label);
  EXPECT_EQ(target->process_id, client->pid());
  ASSERT_TRUE(target->bounds);
  EXPECT_TRUE(near(*target->bounds, entry))
      << target->bounds->x << "," << target->bounds->y << " " << target->bounds->width << "x" << target->bounds->height;
  EXPECT_EQ(target->sensitive, GetParam().sensitive);
}

INSTANTIATE_TEST_SUITE_P(Entries, X11ElementAtPoint,
                         ::testing::Values(EntryCase{"Name", std::nullopt, false},
                                           EntryCase{"Secret", "AXSecureTextField", true}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(X11Accessibility, TheFocusedElementFollowsTheKeyboardFocus) {
  auto ready = RegisteredClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(ready);
  X11Backends& backend = ready->backend;
  const auto& client = ready->client;
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(client->window())}));

  struct Step {
    Rect entry;
    std::string label;
    bool sensitive;
  };
  for (const auto& step : {Step{client->name_entry(), "Name", false}, Step{client->secret_entry(), "Secret", true}}) {
    const Point p = centre(step.entry);
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(static_cast<int>(p.x)),
                         std::to_string(static_cast<int>(p.y)), "click", "1"}));
    std::optional<SemanticTarget> focused;
    EXPECT_TRUE(eventually([&] {
      focused = focused_semantic_target(backend.backends());
      return focused && focused->label == step.label;
    })) << step.label;
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->process_id, client->pid());
    EXPECT_EQ(focused->sensitive, step.sensitive);
  }
}

// A client started with these variables set for it alone.
std::unique_ptr<TestClient> start_with(const TestClient::Options& options,
                                       const std::vector<std::pair<const char*, const char*>>& environment) {
  for (const auto& [name, value] : environment) ::setenv(name, value, 1);
  auto client = TestClient::start(options);
  for (const auto& [name, value] : environment) ::unsetenv(name);
  return client;
}

struct ScaleCase {
  const char* name;
  const char* gdk_scale;
  Rect frame;
  bool metacity = false;
};

Rect moved(const Rect& r, const Point& by) { return Rect{r.x + by.x, r.y + by.y, r.width, r.height}; }

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class X11ScaledApplication : public ::testing::TestWithParam<ScaleCase> {};

// A toolkit that reports its accessible frames in its own units (GTK under GDK_SCALE) still
// has its elements read, found and masked where they are on the screen.
TEST_P(X11ScaledApplication, ThePasswordEntryIsFoundAndMaskedInACapturedFrame) {
  // A manager's title bar shifts the client by unscaled pixels: only sizes tell the scale.
  std::unique_ptr<WindowManager> wm;
  if (GetParam().metacity) {
    wm = WindowManager::start(WindowManager::Kind::Metacity);
    ASSERT_TRUE(wm);
  }
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  const Rect frame = GetParam().frame;
  auto client = start_with({frame, 0xff0000}, {{"GDK_SCALE", GetParam().gdk_scale}});
  ASSERT_TRUE(client);
  Point shift;
  if (wm) {
    std::optional<Point> origin;
    // The manager places the window once it has framed it.
    eventually([&] {
      origin = window_origin(client->window());
      return origin && (origin->x != frame.x || origin->y != frame.y);
    });
    ASSERT_TRUE(origin);
    shift = Point{origin->x - frame.x, origin->y - frame.y};
  }
  const Rect name_entry = moved(client->name_entry(), shift);
  const Rect secret_entry = moved(client->secret_entry(), shift);
  const Rect colour_area = moved(client->colour_area(), shift);
  const auto selection = window_selection(*backend, client->window(), client->pid());
  ASSERT_TRUE(selection);
  const auto name = target_at(backend->backends(), centre(name_entry));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->label, "Name");
  ASSERT_TRUE(name->bounds);
  EXPECT_TRUE(near(*name->bounds, name_entry))
      << name->bounds->x << "," << name->bounds->y << " " << name->bounds->width << "x" << name->bounds->height;

  // The walk of the application finds the one sensitive element that shows, where it is.
  const auto sensitive = selection->sensitive_targets();
  ASSERT_THAT(sensitive, ElementsAre(Field(&SemanticTarget::label, Optional(std::string("Secret")))));
  ASSERT_TRUE(sensitive[0].bounds);
  EXPECT_TRUE(near(*sensitive[0].bounds, secret_entry));

  const auto masked = masked_frame(*selection);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->at(centre(secret_entry)), kMask);
  EXPECT_NE(masked->at(centre(name_entry)), kMask);
  EXPECT_EQ(masked->at(centre(colour_area)), rgb(0xff0000));
}

INSTANTIATE_TEST_SUITE_P(Scales, X11ScaledApplication,
                         ::testing::Values(ScaleCase{"Unscaled", "1", Rect{100, 100, 400, 300}},
                                           ScaleCase{"Doubled", "2", Rect{200, 100, 800, 700}},
                                           ScaleCase{"DoubledUnderMetacity", "2", Rect{200, 100, 800, 700}, true}),
                         [](const auto& p) { return std::string(p.param.name); });

class X11ClientSideDecorations : public ::testing::TestWithParam<WindowManager::Kind> {};

// GTK drawing its own title bar under a compositor draws its shadows inside its window and
// counts them in its accessible window: framed by the manager (xfwm4) or not (metacity), that
// window's entries are found where they show.
TEST_P(X11ClientSideDecorations, AShadowedWindowsEntryIsFoundWhereItShows) {
  auto wm = WindowManager::start(GetParam());
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  const Rect frame{100, 100, 400, 300};
  auto client = TestClient::start({frame, 0xff0000}, {"GTK_CSD=1"});
  ASSERT_TRUE(client);
  // The window's place is the manager's, and its visible part starts past the shadow.
  bool shadowed = false;
  Rect entry;
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    const auto origin = window_origin(client->window());
    const auto content = backend->screen->shareable_content(std::chrono::steady_clock::now() + 5s);
    if (!origin || !content) return false;
    const auto listed = std::find_if(content->windows.begin(), content->windows.end(),
                                     [&](const auto& w) { return w.window_id == client->window(); });
    shadowed = listed != content->windows.end() && listed->frame.x > origin->x && listed->frame.y > origin->y;
    if (!shadowed) return false;
    entry = moved(client->name_entry(), Point{origin->x - frame.x, origin->y - frame.y});
    target = semantic_target_at(backend->backends(), centre(entry).x, centre(entry).y);
    return target && target->label == "Name";
  })) << (shadowed ? describe(target) : "GTK drew no shadows");
  ASSERT_TRUE(target && target->bounds);
  EXPECT_EQ(target->role, "AXTextField");
  EXPECT_TRUE(near(*target->bounds, entry)) << describe(target);
}

INSTANTIATE_TEST_SUITE_P(Managers, X11ClientSideDecorations,
                         ::testing::Values(WindowManager::Kind::Xfwm4Compositing, WindowManager::Kind::Metacity),
                         [](const auto& p) {
                           return p.param == WindowManager::Kind::Metacity ? "Metacity" : "Xfwm4Compositing";
                         });

struct Gtk4Case {
  const char* name;
  std::optional<WindowManager::Kind> manager;
};

void PrintTo(const Gtk4Case& c, std::ostream* out) { *out << c.name; }

class X11Gtk4Application : public ::testing::TestWithParam<Gtk4Case> {};

bool inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 &&
         inner.y + inner.height <= outer.y + outer.height + 1;
}

// GTK 4 reports extents relative to its own window (inside the margins it may draw around
// it) and marks its widgets VISIBLE but not SHOWING: its buttons are still the targets of
// clicks, named and placed, its focused entry answers for keys, and its password entry is
// masked from the first frame.
TEST_P(X11Gtk4Application, ItsControlsAreFoundWhereTheyShow) {
  std::unique_ptr<WindowManager> wm;
  if (GetParam().manager) {
    wm = WindowManager::start(*GetParam().manager);
    ASSERT_TRUE(wm);
  }
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = Gtk4Client::start(300, 200);
  ASSERT_TRUE(client);

  struct Press {
    const char* widget;
    const char* label;
  };
  for (const auto& press : {Press{"seven", "7"}, Press{"eight", "8"}, Press{"plus", "+"}, Press{"equals", "="}}) {
    const Rect button = client->widget(press.widget);
    const Point p = centre(button);
    std::optional<SemanticTarget> target;
    eventually([&] {
      target = semantic_target_at(backend->backends(), p.x, p.y);
      return target && target->label == press.label;
    });
    ASSERT_TRUE(target) << press.widget;
    EXPECT_EQ(target->role, "AXButton") << press.widget;
    EXPECT_EQ(target->label, press.label) << press.widget;
    EXPECT_EQ(target->process_id, client->pid()) << press.widget;
    ASSERT_TRUE(target->bounds) << press.widget;
    EXPECT_TRUE(contains(*target->bounds, p) && inside(*target->bounds, button))
        << press.widget << " at " << target->bounds->x << "," << target->bounds->y << " " << target->bounds->width
        << "x" << target->bounds->height;
  }

  const Point name = centre(client->widget("name"));
  // Not --sync: a pointer already there (a repeated run) never moves, and xdotool would wait.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(static_cast<int>(name.x)), std::to_string(static_cast<int>(name.y)),
                       "sleep", "0.2", "click", "1"}));
  std::optional<SemanticTarget> focused;
  EXPECT_TRUE(eventually([&] {
    focused = focused_semantic_target(backend->backends());
    return focused && focused->label == "Name";
  })) << (focused ? focused->label.value_or("(no label)") : "(nothing focused)");

  const auto selection = window_selection(*backend, client->window(), client->pid());
  ASSERT_TRUE(selection);
  const Rect secret = client->widget("secret");
  const auto sensitive = selection->sensitive_targets();
  ASSERT_THAT(sensitive, ElementsAre(Field(&SemanticTarget::label, Optional(std::string("Secret")))));
  ASSERT_TRUE(sensitive[0].bounds);
  EXPECT_TRUE(inside(*sensitive[0].bounds, secret) && contains(*sensitive[0].bounds, centre(secret)));

  const auto masked = masked_frame(*selection);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->at(centre(secret)), kMask);
  EXPECT_NE(masked->at(name), kMask);
}

INSTANTIATE_TEST_SUITE_P(Managers, X11Gtk4Application,
                         ::testing::Values(Gtk4Case{"NoManager", std::nullopt},
                                           Gtk4Case{"Openbox", WindowManager::Kind::Openbox},
                                           Gtk4Case{"Metacity", WindowManager::Kind::Metacity}),
                         [](const auto& p) { return std::string(p.param.name); });

// GTK 4 reports every window at 0,0: two windows of one process with one size are told apart
// by their titles, so the second window's password entry is found and masked where it shows,
// never at the first window's place.
TEST(X11Accessibility, TwoSameSizedGtk4WindowsOfOneProcessEachKeepTheirPlace) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = Gtk4Client::start_two(200, 150, Point{900, 500});
  ASSERT_TRUE(client);
  const Rect secret = client->widget("secret2");
  ASSERT_GT(secret.x, 800) << "the second window did not go to its place";

  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    target = semantic_target_at(backend->backends(), centre(secret).x, centre(secret).y);
    return target && target->label == "Secret";
  })) << describe(target);
  ASSERT_TRUE(target && target->bounds) << describe(target);
  EXPECT_TRUE(contains(*target->bounds, centre(secret)) && inside(*target->bounds, secret)) << describe(target);

  const auto selection = window_selection(*backend, client->second_window(), client->pid());
  ASSERT_TRUE(selection);
  // The walk of the process finds both windows' password entries, each in its own window.
  std::vector<std::string> found;
  bool in_place = false;
  for (const auto& t : selection->sensitive_targets()) {
    found.push_back(describe(t));
    in_place = in_place || (t.bounds && inside(*t.bounds, secret) && contains(*t.bounds, centre(secret)));
  }
  EXPECT_TRUE(in_place) << ::testing::PrintToString(found);
  const auto masked = masked_frame(*selection);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->at(centre(secret)), kMask);
  EXPECT_NE(masked->at(centre(client->widget("name2"))), kMask);
}

// A window on top answers for the point even when its application has no accessibility tree:
// the target carries its process, so the process filter refuses it, and the covered entry is
// never the target.
TEST(X11Accessibility, AWindowOnTopAnswersWithItsProcess) {
  auto ready = RegisteredClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(ready);
  X11Backends& backend = ready->backend;
  const auto& client = ready->client;
  const Point p = centre(client->name_entry());
  const auto selection = window_selection(backend, client->window(), client->pid(), Canvas{400, 300});
  ASSERT_TRUE(selection);

  const auto expect_only_the_process = [&](const std::optional<SemanticTarget>& target, pid_t pid, const char* what) {
    ASSERT_TRUE(target) << what;
    EXPECT_EQ(target->process_id, pid) << what;
    EXPECT_EQ(target->role, std::nullopt) << what;
    EXPECT_EQ(target->label, std::nullopt) << what;
    EXPECT_EQ(target->bounds, std::nullopt) << what;
    EXPECT_FALSE(selection->accepts_interaction_target(target)) << what;
  };
  const Rect cover{150, 100, 500, 400};
  {
    // An application drawn by a toolkit without accessibility (as terminals are).
    auto other = start_with({cover, 0x00ff00}, {{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(other);
    expect_only_the_process(semantic_target_at(backend.backends(), p.x, p.y), other->pid(), "without a tree");
  }
  {
    // This process's own window.
    const SolidWindow own(cover, 0x00ff00);
    expect_only_the_process(semantic_target_at(backend.backends(), p.x, p.y), ::getpid(), "own window");
  }
}

// A popup window of the application that its tree does not know of (Qt's menu before it has
// placed it) answers for its point with the application's process alone: what lies beneath it
// in the main window is never the target.
TEST(X11Accessibility, APopupWithoutItsTreeNeverAnswersWithWhatLiesBeneath) {
  auto ready = RegisteredClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(ready);
  X11Backends& backend = ready->backend;
  const auto& client = ready->client;
  const Point p = centre(client->name_entry());
  ASSERT_EQ(::kill(client->pid(), SIGUSR2), 0);
  ASSERT_TRUE(eventually([&] { return popup_at(p); }));
  const auto target = semantic_target_at(backend.backends(), p.x, p.y);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->process_id, client->pid());
  EXPECT_EQ(target->role, std::nullopt) << describe(target);
  EXPECT_EQ(target->label, std::nullopt) << describe(target);
}

// Gives the client's "Name" entry the keyboard, as a click on it with the window focused does.
void focus_the_name_entry(X11Backends& backend, const TestClient& client) {
  const Point p = centre(client.name_entry());
  ASSERT_TRUE(target_at(backend.backends(), p));
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(client.window())}));
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(static_cast<int>(p.x)),
                       std::to_string(static_cast<int>(p.y)), "click", "1"}));
  ASSERT_TRUE(eventually([&] {
    const auto focused = focused_semantic_target(backend.backends());
    return focused && focused->label == "Name";
  }));
}

// A window whose owner the server cannot name (no X-Resource, no _NET_WM_PID) is some other
// application's, for a click on it and for a key typed into it: a recording of another window
// refuses both, one of that window keeps them.
TEST(X11Accessibility, AWindowWhoseOwnerIsUnknownIsAnotherApplications) {
  auto server = ServerWithoutClientIds::start();
  ASSERT_TRUE(server);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  const Point p = centre(client->name_entry());
  ASSERT_NO_FATAL_FAILURE(focus_the_name_entry(*backend, *client));
  const OwnerlessWindow ownerless(Rect{150, 100, 500, 400}, 0x00ff00);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(ownerless.id())}));
  const auto owner = owner_listed(*backend, ownerless.id());
  ASSERT_TRUE(owner);

  const auto of_the_client = window_selection(*backend, client->window(), client->pid(), Canvas{400, 300});
  ASSERT_TRUE(of_the_client);
  const auto of_it = window_selection(*backend, ownerless.id(), owner, Canvas{500, 400});
  ASSERT_TRUE(of_it);
  const std::pair<const char*, std::optional<SemanticTarget>> targets[] = {
      {"a click", semantic_target_at(backend->backends(), p.x, p.y)},
      {"a key", focused_semantic_target(backend->backends())},
  };
  for (const auto& [what, target] : targets) {
    ASSERT_TRUE(target) << what;
    EXPECT_EQ(target->process_id, owner) << what;
    EXPECT_EQ(target->label, std::nullopt) << what;
    EXPECT_FALSE(of_the_client->accepts_interaction_target(target)) << what;
    EXPECT_TRUE(of_it->accepts_interaction_target(target)) << what;
  }
}

// A key goes to the window that has the keyboard focus, whatever lies under the pointer: its
// application answers, or its process when it has no tree, so that a key typed into another
// window is never the recorded application's focused entry.
TEST(X11Accessibility, TheFocusedElementIsTheFocusedWindowsOwn) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(focus_the_name_entry(*backend, *client));
  const auto selection = window_selection(*backend, client->window(), client->pid(), Canvas{400, 300});
  ASSERT_TRUE(selection);

  // Each beside the recorded window, which keeps the pointer.
  auto terminal = Program::terminal(700, 150, 0x00ff00);
  ASSERT_TRUE(terminal);
  const SolidWindow own(Rect{700, 500, 300, 200}, 0xffff00);
  struct Case {
    const char* what;
    std::uint32_t window;
    std::optional<std::int32_t> owner;
  };
  const Case cases[] = {
      {"a terminal", terminal->window(), terminal->pid()},
      {"this process's own window", own.id(), ::getpid()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.owner) << c.what;
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(c.window)})) << c.what;
    const auto focused = focused_semantic_target(backend->backends());
    ASSERT_TRUE(focused) << c.what;
    EXPECT_EQ(focused->process_id, c.owner) << c.what;
    EXPECT_EQ(focused->label, std::nullopt) << c.what;
    EXPECT_EQ(focused->bounds, std::nullopt) << c.what;
    EXPECT_FALSE(selection->accepts_interaction_target(focused)) << c.what;
  }
}

struct ControlCase {
  const char* name;
  std::function<Point(const TestClient&)> point;
  const char* role;
  const char* label;
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class X11PressedControl : public ::testing::TestWithParam<ControlCase> {};

// The element at a point is the control the user pressed, named as the control, not the
// text or glyph inside it.
TEST_P(X11PressedControl, IsTheControlNotItsText) {
  auto ready = RegisteredClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(ready);
  X11Backends& backend = ready->backend;
  const auto& client = ready->client;
  const Point p = GetParam().point(*client);
  const auto target = semantic_target_at(backend.backends(), p.x, p.y);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->role, GetParam().role);
  EXPECT_EQ(target->label, GetParam().label);
  EXPECT_EQ(target->process_id, client->pid());
  ASSERT_TRUE(target->bounds);
  EXPECT_TRUE(contains(*target->bounds, p));
}

// The row of text controls lies between the colour block and the name entry, the button
// right below the secret entry.
Point in_row(const TestClient& c, double fraction) {
  const Rect area = c.colour_area();
  const double top = area.y + area.height;
  return {area.x + area.width * fraction, (top + c.name_entry().y) / 2};
}

INSTANTIATE_TEST_SUITE_P(
    Controls, X11PressedControl,
    ::testing::Values(
        ControlCase{"LinkWithText", [](const TestClient& c) { return in_row(c, 0.25); }, "AXLink", "Help"},
        ControlCase{"IconButton", [](const TestClient& c) { return in_row(c, 0.75); }, "AXButton", "Search"},
        ControlCase{"Button",
                    [](const TestClient& c) {
                      const Rect s = c.secret_entry();
                      return Point{s.x + s.width / 2, s.y + s.height + 8};
                    },
                    "AXButton", "Apply"}),
    [](const auto& p) { return std::string(p.param.name); });

// What is remembered of the tree between lookups follows the application: a renamed entry
// and an entry that starts showing are both found by the next walks.
TEST(X11Accessibility, TheWalkFollowsTheApplicationsChanges) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, 0xff0000});
  ASSERT_TRUE(client);
  const auto selection = window_selection(*backend, client->window(), client->pid(), Canvas{400, 300});
  ASSERT_TRUE(selection);
  ASSERT_TRUE(target_at(backend->backends(), centre(client->secret_entry())));
  const auto labels = [&] {
    std::set<std::string> out;
    for (const auto& t : selection->sensitive_targets()) out.insert(t.label.value_or(""));
    return out;
  };
  EXPECT_EQ(labels(), (std::set<std::string>{"Secret"}));

  ASSERT_EQ(::kill(client->pid(), SIGUSR1), 0);
  std::set<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    seen = labels();
    return seen == std::set<std::string>{"Hidden", "Password hint", "Secret"};
  })) << ::testing::PrintToString(seen);
}

struct Found {
  AtspiRef ref;
  Rect extents;
};

// The first element of process `pid` named `name` (of `role`, when given) that shows, and
// its extents; read through a client of the test's own.
std::optional<Found> find_element(pid_t pid, const std::string& name, std::optional<std::uint32_t> role) {
  Atspi atspi;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::deque<AtspiRef> queue;
  for (const auto& app : atspi.applications(deadline).value_or(std::vector<AtspiRef>{})) {
    if (atspi.pid(app.bus, deadline) == pid) queue.push_back(app);
  }
  for (std::size_t visited = 0; !queue.empty() && visited < 2000; ++visited) {
    const AtspiRef node = queue.front();
    queue.pop_front();
    auto named = atspi.text(node, "Name", deadline).value_or("");
    named.erase(named.find_last_not_of(' ') + 1);  // GTK menu items pad their names
    if (named == name && (!role || atspi.role(node, deadline) == role)) {
      const auto states = atspi.states(node, deadline);
      const auto extents = atspi.extents(node, deadline);
      if (states && (*states & (std::uint64_t{1} << ATSPI_STATE_SHOWING)) != 0 && extents) {
        return Found{node, *extents};
      }
    }
    for (auto& kid : atspi.children(node, deadline).value_or(std::vector<AtspiRef>{})) queue.push_back(kid);
  }
  return std::nullopt;
}

std::optional<Rect> find_named(pid_t pid, const std::string& name, std::optional<std::uint32_t> role = std::nullopt) {
  auto found = find_element(pid, name, role);
  if (!found) return std::nullopt;
  return found->extents;
}

// A click into a text view names the text view, not the notebook around it: GTK 3's notebook
// answers a point only with its tabs, and mousepad hides the tab of its only page.
TEST(X11Accessibility, AClickIntoATextViewNamesTheTextView) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto mousepad = Program::start({"mousepad", "--disable-server"});
  ASSERT_TRUE(mousepad);
  const Rect frame = mousepad->frame();
  const Point p{frame.x + frame.width / 2, frame.y + frame.height * 0.7};
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    target = semantic_target_at(backend->backends(), p.x, p.y);
    return target && target->role && target->role != "AXWindow";
  }));
  EXPECT_EQ(target->role, "AXTextField") << describe(target);
  EXPECT_EQ(target->process_id, mousepad->pid());
  ASSERT_TRUE(target->bounds);
  EXPECT_TRUE(contains(*target->bounds, p)) << describe(target);
}

// With two documents open GTK 3's notebook shows its tabs and still answers a point only with
// them: a click into the second document's text names that text view.
TEST(X11Accessibility, AClickIntoTheSecondDocumentNamesItsTextView) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto mousepad = Program::start({"mousepad", "--disable-server"});
  ASSERT_TRUE(mousepad);
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(mousepad->window())}));
  ASSERT_TRUE(xdotool({"key", "ctrl+n"}));
  ASSERT_TRUE(eventually([&] { return find_named(mousepad->pid(), "Untitled 2", ATSPI_ROLE_PAGE_TAB).has_value(); }));
  const Rect frame = mousepad->frame();
  const Point p{frame.x + frame.width / 2, frame.y + frame.height * 0.7};
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    target = semantic_target_at(backend->backends(), p.x, p.y);
    return target && target->role == "AXTextField";
  })) << describe(target);
  ASSERT_TRUE(target && target->bounds) << describe(target);
  EXPECT_TRUE(contains(*target->bounds, p)) << describe(target);
}

// GTK 3 keeps a menu bar's open menu in its window's tree, though it shows in a popup window
// above the window; a context menu is a window of its own. A point on an item of either is that
// item, not what lies under the popup.
TEST(X11Accessibility, AnOpenMenusItemIsTheElementAtItsPlace) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto mousepad = Program::start({"mousepad", "--disable-server"});
  ASSERT_TRUE(mousepad);
  const Rect frame = mousepad->frame();
  std::optional<Rect> edit;
  ASSERT_TRUE(eventually([&] { return (edit = find_named(mousepad->pid(), "Edit", ATSPI_ROLE_MENU)).has_value(); }));
  const auto click = [](Point p, const char* button) {
    return xdotool({"mousemove", "--sync", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y))}) &&
           xdotool({"click", button});
  };
  const struct {
    Point press;
    const char* button;
    const char* item;
  } cases[] = {{centre(*edit), "1", "Select All"},
               {{frame.x + frame.width / 2, frame.y + frame.height * 0.6}, "3", "Copy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(click(c.press, c.button));
    std::optional<Rect> item;
    ASSERT_TRUE(
        eventually([&] { return (item = find_named(mousepad->pid(), c.item, ATSPI_ROLE_MENU_ITEM)).has_value(); }));
    const auto target = semantic_target_at(backend->backends(), centre(*item).x, centre(*item).y);
    EXPECT_TRUE(target && target->role == "AXMenuItem" && target->label == c.item) << describe(target);
    ASSERT_TRUE(xdotool({"key", "Escape"}));
  }
}

// Qt hangs a menu bar's popup below the bar's item, where its popup window is.
TEST(X11Accessibility, AnOpenQtMenusItemIsTheElementAtItsPlace) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  const std::string config = ::testing::TempDir() + "featherpad-menu-" + std::to_string(::getpid());
  ASSERT_TRUE(run({"rm", "-rf", config}));
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto app = Program::start({"featherpad"});
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(app);
  std::optional<Rect> file;
  ASSERT_TRUE(
      eventually([&] { return (file = find_named(app->pid(), "File", ATSPI_ROLE_MENU_ITEM)).has_value(); }, 20s));
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(std::lround(centre(*file).x)),
                       std::to_string(std::lround(centre(*file).y))}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  std::optional<Rect> item;
  ASSERT_TRUE(eventually([&] {
    item = find_named(app->pid(), "New", ATSPI_ROLE_MENU_ITEM);
    return item && item->y > file->y;
  }));
  const auto target = semantic_target_at(backend->backends(), centre(*item).x, centre(*item).y);
  EXPECT_TRUE(target && target->role == "AXMenuItem" && target->label == "New") << describe(target);
}

// Under kwin GTK 3 reports a dialog's frame with kwin's title bar above its X window, over a
// main window that also holds the point: the dialog is the X window on top there, so its
// button answers, not the window beneath.
TEST(X11Accessibility, ADialogsButtonUnderKwinIsTheDialogsNotTheWindowBeneath) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto wm = WindowManager::start(WindowManager::Kind::Kwin);
  ASSERT_TRUE(wm);
  auto mousepad = Program::start({"mousepad", "--disable-server"});
  ASSERT_TRUE(mousepad);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(mousepad->window())}));
  ASSERT_TRUE(xdotool({"key", "ctrl+o"}));
  // Where the button is once kwin has placed the dialog: it maps it first where GTK asked.
  std::optional<Rect> cancel;
  ASSERT_TRUE(eventually(
      [&] {
        const auto seen = find_named(mousepad->pid(), "Cancel", ATSPI_ROLE_PUSH_BUTTON);
        const bool settled = seen && seen == cancel;
        cancel = seen;
        return settled;
      },
      20s, 100ms));
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    cancel = find_named(mousepad->pid(), "Cancel", ATSPI_ROLE_PUSH_BUTTON);
    if (!cancel) return false;
    target = semantic_target_at(backend->backends(), centre(*cancel).x, centre(*cancel).y);
    return target && target->label == "Cancel";
  })) << describe(target);
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(target && target->bounds);
  EXPECT_EQ(target->role, "AXButton");
  EXPECT_TRUE(near(*target->bounds, *cancel)) << describe(target);
}

// FeatherPad with settings of its own (what an earlier run left would be restored), under
// openbox.
std::unique_ptr<Program> featherpad(const char* name) {
  const std::string config = ::testing::TempDir() + name + std::to_string(::getpid());
  if (!run({"rm", "-rf", config})) return nullptr;
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto app = Program::start({"featherpad"});
  ::unsetenv("XDG_CONFIG_HOME");
  return app;
}

// On a desktop, Qt's menu shows in a popup window before its accessible menu has its place:
// until then a point on the popup is the popup's alone, never the toolbar button that lies
// under it in the main window. A click into the text names the editor, and a word typed after
// it the editor too.
TEST(X11Accessibility, QtsMenuPopupAndEditorAnswerForThemselvesUnderOpenbox) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  auto app = featherpad("featherpad-openbox-");
  ASSERT_TRUE(app);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(app->window())}));
  std::optional<Rect> file;
  ASSERT_TRUE(
      eventually([&] { return (file = find_named(app->pid(), "File", ATSPI_ROLE_MENU_ITEM)).has_value(); }, 20s));
  // The first item of the menu, right below File, where the toolbar lies while it is closed.
  const Point p{file->x + 24, file->y + file->height + 12};
  const auto before = semantic_target_at(backend->backends(), p.x, p.y);
  ASSERT_TRUE(before && before->role && before->role != "AXMenuItem") << describe(before);
  ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(std::lround(centre(*file).x)),
                       std::to_string(std::lround(centre(*file).y))}));
  ASSERT_TRUE(xdotool({"click", "1"}));
  std::vector<std::string> wrong;
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    const bool shown = popup_at(p);
    target = semantic_target_at(backend->backends(), p.x, p.y);
    if (target && target->label == "New") return true;
    if (shown && target && target->role && target->role != "AXMenu") wrong.push_back(describe(target));
    return false;
  })) << describe(target);
  EXPECT_THAT(wrong, IsEmpty());
  EXPECT_EQ(target->role, "AXMenuItem") << describe(target);
  ASSERT_TRUE(xdotool({"key", "Escape"}));
  ASSERT_TRUE(eventually([&] {
    const auto now = semantic_target_at(backend->backends(), p.x, p.y);
    return now && now->role != "AXMenuItem";
  }));

  const Rect frame = app->frame();
  const Point text{frame.x + frame.width / 2, frame.y + frame.height * 0.7};
  ASSERT_TRUE(xdotool(
      {"mousemove", "--sync", std::to_string(std::lround(text.x)), std::to_string(std::lround(text.y)), "click", "1"}));
  const auto clicked = semantic_target_at(backend->backends(), text.x, text.y);
  EXPECT_TRUE(clicked && clicked->role == "AXTextField") << describe(clicked);
  ASSERT_TRUE(xdotool({"type", "word"}));
  std::optional<SemanticTarget> focused;
  EXPECT_TRUE(eventually([&] {
    focused = focused_semantic_target(backend->backends());
    return focused && focused->role == "AXTextField";
  })) << describe(focused);
  ASSERT_TRUE(clicked && focused);
  EXPECT_EQ(clicked->bounds, focused->bounds) << describe(clicked) << " / " << describe(focused);
}

// Chromium with its page's accessibility on, a page of our own from a file.
std::unique_ptr<Program> chromium(const std::string& html) {
  static int pages = 0;
  const std::string dir =
      ::testing::TempDir() + "chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++pages);
  if (!run({"mkdir", "-p", dir + "/profile"})) return nullptr;
  std::ofstream(dir + "/page.html") << html;
  std::vector<std::string> argv{"chromium",
                                "--force-renderer-accessibility",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + dir + "/profile",
                                "--disable-smooth-scrolling",
                                "--window-position=0,0",
                                "--window-size=800,600",
                                "file://" + dir + "/page.html"};
  // Its sandbox refuses to run as root.
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  return Program::start(argv);
}

constexpr const char* kOrderPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Orders</title>
<style>body{margin:0;font:16px sans-serif} button,a{display:inline-block;margin:10px;padding:10px 20px;font-size:20px}
ul{height:120px;overflow:auto;margin:10px;width:300px}</style></head><body>
<button>Save draft</button><a href="#docs">Read the docs</a><button aria-label="Delete order 42">&#x1F5D1;</button>
<ul aria-label="Orders"><li>Order 1<li>Order 2<li>Order 3<li>Order 4<li>Order 5<li>Order 6<li>Order 7<li>Order 8
<li>Order 9<li>Order 10<li>Order 11<li>Order 12<li>Order 13<li>Order 14<li>Order 15<li>Order 16
<li>Order 17<li>Order 18<li>Order 19<li>Order 20</ul></body></html>)";

// Chromium answers a point with the text leaf inside a control, and from a hit-test cache
// that lags a scroll: the element at a point is still the control pressed, and a scroll over
// a list names what lies under the pointer.
TEST(X11Accessibility, ChromiumNamesTheControlPressedAndWhatIsScrolledOver) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto browser = chromium(kOrderPage);
  ASSERT_TRUE(browser);
  struct Control {
    const char* name;
    std::uint32_t role;
    const char* ax_role;
  };
  for (const auto& c :
       {Control{"Save draft", ATSPI_ROLE_PUSH_BUTTON, "AXButton"}, Control{"Read the docs", ATSPI_ROLE_LINK, "AXLink"},
        Control{"Delete order 42", ATSPI_ROLE_PUSH_BUTTON, "AXButton"}}) {
    // Where the page is laid out: while it loads, Chromium has placed its controls elsewhere.
    std::optional<Rect> control;
    ASSERT_TRUE(eventually(
        [&] {
          const auto seen = find_named(browser->pid(), c.name, c.role);
          const bool settled = seen && seen == control;
          control = seen;
          return settled;
        },
        30s, 100ms))
        << c.name;
    const Point p = centre(*control);
    const auto target = semantic_target_at(backend->backends(), p.x, p.y);
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(target->role, c.ax_role) << c.name << ": " << describe(target);
    EXPECT_EQ(target->label, c.name) << describe(target);
    ASSERT_TRUE(target->bounds) << c.name;
    EXPECT_TRUE(near(*target->bounds, *control)) << c.name << ": " << describe(target);
  }

  std::optional<Found> found;
  ASSERT_TRUE(
      eventually([&] { return (found = find_element(browser->pid(), "Orders", ATSPI_ROLE_LIST)).has_value(); }));
  const Rect list = found->extents;
  const Point p{list.x + list.width * 0.6, list.y + list.height * 0.6};
  // Chromium sends a wheel to what it last saw the pointer move over.
  for (const int dx : {-10, 0}) {
    ASSERT_TRUE(xdotool(
        {"mousemove", "--sync", std::to_string(static_cast<int>(p.x) + dx), std::to_string(static_cast<int>(p.y))}));
  }
  for (int scroll = 0; scroll < 2; ++scroll) {
    // Once the list has moved in the tree: its hit test may not have followed.
    Atspi atspi;
    const auto first = [&]() -> std::optional<Rect> {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      const auto items = atspi.children(found->ref, deadline).value_or(std::vector<AtspiRef>{});
      if (items.empty()) return std::nullopt;
      return atspi.extents(items.front(), deadline);
    };
    const auto before = first();
    ASSERT_TRUE(xdotool({"click", "5"}));
    std::optional<Rect> last;
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = first();
          const bool settled = now != before && now == last;
          last = now;
          return settled;
        },
        10s, 50ms))
        << scroll;
    const auto target = semantic_target_at(backend->backends(), p.x, p.y);
    ASSERT_TRUE(target) << scroll;
    EXPECT_NE(target->role, "AXWindow") << scroll;
    ASSERT_TRUE(target->bounds) << scroll;
    EXPECT_TRUE(contains(*target->bounds, p)) << scroll << ": " << describe(target);
    EXPECT_TRUE(within_rect(*target->bounds, list)) << scroll << ": " << describe(target);
  }
}

// Qt keeps the items of a closed combo's popup showing, at places relative to the popup: with
// the window at the screen's top-left they lay over it, and "Password" got masked.
TEST(X11Accessibility, TheItemsOfAClosedQtPopupAreAbsent) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto app = Program::start({kQtLineEdits, "-geometry", "+0+0"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(eventually([&] { return find_named(app->pid(), "Echo").has_value(); }, 20s));
  const auto selection = window_selection(
      *backend, app->window(), app->pid(),
      Canvas{static_cast<std::uint32_t>(app->frame().width), static_cast<std::uint32_t>(app->frame().height)});
  ASSERT_TRUE(selection);
  std::vector<std::string> labels;
  for (const auto& t : selection->sensitive_targets()) labels.push_back(describe(t));
  EXPECT_THAT(labels, IsEmpty());
}

// The element at the middle of `item` while the button is held there, as a press of it is read.
// Pointer moves go without --sync: xdotool's waits for a motion that never comes when the
// pointer is already there (where a run before left it).
std::optional<SemanticTarget> target_while_held(const Backends& backends, const Rect& item) {
  const Point p = centre(item);
  // The application's tree answers there: a browser lays out its page after its window shows.
  EXPECT_TRUE(eventually([&] {
    const auto resting = semantic_target_at(backends, p.x, p.y);
    return resting && resting->role && resting->bounds;
  }));
  if (!xdotool({"mousemove", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y))}) ||
      !xdotool({"mousedown", "1"})) {
    ADD_FAILURE() << "cannot press at the item";
    return std::nullopt;
  }
  auto target = semantic_target_at(backends, p.x, p.y);
  EXPECT_TRUE(xdotool({"mouseup", "1"}));
  return target;
}

bool click_at(const Rect& r, const char* button) {
  const Point p = centre(r);
  return xdotool({"mousemove", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y))}) &&
         xdotool({"click", button});
}

// Where the named element shows once it has a place of its own on the screen.
std::optional<Rect> placed_named(pid_t pid, const std::string& name, std::uint32_t role,
                                 std::chrono::milliseconds limit = 60s) {
  std::optional<Rect> found;
  eventually(
      [&] {
        found = find_named(pid, name, role);
        return found && found->width > 0 && found->height > 0;
      },
      limit);
  if (found && (found->width <= 0 || found->height <= 0)) return std::nullopt;
  return found;
}

// An open popup's item answers for its place, not what lies under the popup: the popup is an
// override-redirect window of the application whose accessible element lives elsewhere per
// toolkit. Each row opens one where users meet it and reads its item with the button held.
struct PopupCase {
  const char* name;
  std::function<std::unique_ptr<Program>(const std::string& dir)> start;
  // Opens the popup; false when it could not.
  std::function<bool(const Program&)> open;
  const char* item;
  std::uint32_t item_role;
  const char* ax_role;
};

void PrintTo(const PopupCase& c, std::ostream* out) { *out << c.name; }

class X11OpenPopup : public ::testing::TestWithParam<PopupCase> {};

TEST_P(X11OpenPopup, ItsItemUnderTheHeldButtonIsTheElement) {
  const PopupCase& c = GetParam();
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  // A directory of its own each time: a browser's helpers may still write to the last one's.
  static int runs = 0;
  const std::string dir =
      ::testing::TempDir() + "popup-" + std::to_string(::getpid()) + "-" + c.name + "-" + std::to_string(++runs);
  ASSERT_TRUE(run({"mkdir", "-p", dir}));
  auto app = c.start(dir);
  ASSERT_TRUE(app);
  // A lookup before the popup opens: what it remembers of the tree must not hide the popup.
  semantic_target_at(backend->backends(), app->frame().x + app->frame().width / 2,
                     app->frame().y + app->frame().height / 2);
  // On a loaded machine an application may miss the click that opens its popup: it is clicked
  // again.
  std::optional<Rect> item;
  for (int attempt = 0; attempt < 3 && !item; ++attempt) {
    ASSERT_TRUE(c.open(*app));
    item = placed_named(app->pid(), c.item, c.item_role, 10s);
    if (!item) {
      ASSERT_TRUE(xdotool({"key", "Escape"}));
    }
  }
  ASSERT_TRUE(item) << c.item;
  const auto target = target_while_held(backend->backends(), *item);
  EXPECT_TRUE(target && target->role == c.ax_role && target->label == c.item) << describe(target);
  ASSERT_TRUE(target && target->bounds);
  EXPECT_TRUE(near(*target->bounds, *item)) << describe(target);
  EXPECT_EQ(target->process_id, app->pid());
}

// Runs `argv` with these variables set in its environment.
std::unique_ptr<Program> start_with(const std::vector<std::string>& argv,
                                    const std::vector<std::pair<std::string, std::string>>& environment,
                                    bool launched = false) {
  for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
  auto app = launched ? Program::start_launched(argv) : Program::start(argv);
  for (const auto& [name, value] : environment) ::unsetenv(name.c_str());
  return app;
}

constexpr const char* kSelectPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Shipping</title>
<style>body{margin:20px;font:16px sans-serif} select{font-size:18px;margin:10px}
button{font-size:18px;margin:0;padding:2px 10px;display:block;width:300px}</style></head><body>
<label>Carrier <select><option>Post</option><option>Courier</option><option>Freight</option></select></label>
<button>Under one</button><button>Under two</button><button>Under three</button><button>Under four</button>
</body></html>)";

// Firefox ESR with its accessibility on and a profile of its own, on a page of ours from a file.
std::unique_ptr<Program> firefox(const std::string& dir, const std::string& html) {
  if (!run({"mkdir", "-p", dir + "/profile"})) return nullptr;
  std::ofstream(dir + "/page.html") << html;
  std::ofstream(dir + "/profile/user.js") << "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                             "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
                                             "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                                             "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n";
  // It turns its accessibility on for assistive technologies it is told of.
  return start_with({"firefox-esr", "--no-remote", "--profile", dir + "/profile", "--width", "900", "--height", "600",
                     "file://" + dir + "/page.html"},
                    {{"GNOME_ACCESSIBILITY", "1"}, {"HOME", dir}});
}

INSTANTIATE_TEST_SUITE_P(
    Popups, X11OpenPopup,
    ::testing::Values(
        // GTK 3: a context menu is an accessible window of its own.
        PopupCase{
            "ThunarContextMenu",
            [](const std::string& dir) -> std::unique_ptr<Program> {
              if (!run({"mkdir", "-p", dir + "/files"})) return nullptr;
              std::ofstream(dir + "/files/alpha.txt") << "alpha\n";
              return start_with({"thunar", dir + "/files"}, {{"XDG_CONFIG_HOME", dir + "/config"}, {"HOME", dir}});
            },
            [](const Program& app) {
              // The detailed list gives each file a place of its own. Its first window may
              // still be replaced as it starts: the one shown then takes the key.
              std::optional<Rect> file;
              const bool listed = eventually(
                  [&] {
                    if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(app.pid()), ".", "windowactivate",
                                  "--sync"}) ||
                        !xdotool({"key", "ctrl+2"})) {
                      return false;
                    }
                    file = find_named(app.pid(), "alpha.txt", ATSPI_ROLE_TABLE_CELL);
                    return file && file->width > 0 && file->height > 0;
                  },
                  30s);
              return listed && click_at(*file, "3");
            },
            "Copy", ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
        // LibreOffice's GTK 3 plugin: a menu bar's menu below the bar's item.
        PopupCase{"LibreOfficeFormatMenu",
                  [](const std::string& dir) {
                    return start_with({"soffice", "--writer", "--norestore", "--nologo",
                                       "-env:UserInstallation=file://" + dir + "/profile"},
                                      {{"SAL_USE_VCLPLUGIN", "gtk3"}, {"HOME", dir}}, true);
                  },
                  [](const Program& app) {
                    const auto format = placed_named(app.pid(), "Format", ATSPI_ROLE_MENU);
                    return format && click_at(*format, "1");
                  },
                  "Paragraph...", ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
        // Firefox: a select's dropdown is a menu below a combo of the browser window.
        PopupCase{"FirefoxSelect", [](const std::string& dir) { return firefox(dir, kSelectPage); },
                  [](const Program& app) {
                    const auto select = placed_named(app.pid(), "Carrier", ATSPI_ROLE_COMBO_BOX);
                    return select && click_at(*select, "1");
                  },
                  "Courier", ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
        // Qt 5: a combo's open list stays below the combo in its window's tree.
        PopupCase{"QtComboList",
                  [](const std::string&) {
                    return Program::start({kQtLineEdits, "-geometry", "+100+100"});
                  },
                  [](const Program& app) {
                    const auto combo = placed_named(app.pid(), "Normal", ATSPI_ROLE_COMBO_BOX);
                    return combo && click_at(*combo, "1");
                  },
                  "Password", ATSPI_ROLE_LIST_ITEM, "AXCell"}),
    [](const auto& p) { return std::string(p.param.name); });

// A closed select keeps its list below it at its own extents: the element there is the select,
// not the hidden list.
TEST(X11Accessibility, AClosedSelectIsTheSelectNotItsHiddenList) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  static int runs = 0;
  const std::string dir = ::testing::TempDir() + "select-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  auto browser = firefox(dir, kSelectPage);
  ASSERT_TRUE(browser);
  const auto select = placed_named(browser->pid(), "Carrier", ATSPI_ROLE_COMBO_BOX);
  ASSERT_TRUE(select);
  // Read with the pointer resting on it: Firefox opens the list as the button goes down.
  const Point p = centre(*select);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y))}));
  std::optional<SemanticTarget> target;
  EXPECT_TRUE(eventually([&] {
    target = semantic_target_at(backend->backends(), p.x, p.y);
    return target && target->role && target->bounds;
  }));
  EXPECT_TRUE(target && target->role == "AXComboBox" && target->label == "Carrier") << describe(target);
  ASSERT_TRUE(target && target->bounds);
  EXPECT_TRUE(near(*target->bounds, *select)) << describe(target);
}

// FeatherPad marks both its page's tab and the editor focused: keys go to the editor.
TEST(X11Accessibility, TheFocusedElementIsTheDeepestFocusedOne) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto wm = WindowManager::start(WindowManager::Kind::Openbox);
  ASSERT_TRUE(wm);
  // Its settings and session of its own: what an earlier run left would be restored.
  const std::string config = ::testing::TempDir() + "featherpad-" + std::to_string(::getpid());
  ASSERT_TRUE(run({"rm", "-rf", config}));
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  auto app = Program::start({"featherpad"});
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(app);
  ASSERT_TRUE(xdotool({"windowactivate", "--sync", std::to_string(app->window())}));
  std::optional<SemanticTarget> focused;
  EXPECT_TRUE(eventually(
      [&] {
        focused = focused_semantic_target(backend->backends());
        return focused && focused->role == "AXTextField";
      },
      20s))
      << describe(focused);
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->process_id, app->pid());
}

// What the toolkit does not show is absent: no frame at AT-SPI's off-screen position.
TEST(X11Accessibility, AnElementThatDoesNotShowHasNoFrame) {
  auto ready = RegisteredClient::start({Rect{100, 100, 400, 300}, 0xff0000});
  ASSERT_TRUE(ready);
  const auto& client = ready->client;

  Atspi atspi;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::optional<AtspiRef> hidden;
  std::deque<AtspiRef> queue;
  for (const auto& app : atspi.applications(deadline).value_or(std::vector<AtspiRef>{})) {
    if (atspi.pid(app.bus, deadline) == client->pid()) queue.push_back(app);
  }
  for (std::size_t visited = 0; !queue.empty() && !hidden && visited < 200; ++visited) {
    const AtspiRef node = queue.front();
    queue.pop_front();
    if (atspi.text(node, "Name", deadline) == "Hidden") hidden = node;
    for (auto& kid : atspi.children(node, deadline).value_or(std::vector<AtspiRef>{})) queue.push_back(kid);
  }
  ASSERT_TRUE(hidden);
  EXPECT_EQ(atspi.extents(*hidden, deadline), std::nullopt);
}

// A client of the accessibility bus, as every program that reads it is: on the bus from when it
// is made until it goes.
class BusClient {
 public:
  BusClient() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return;
    GVariant* reply =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_variant_unref(reply);
  }
  ~BusClient() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  // Its unique name on the bus.
  [[nodiscard]] std::optional<std::string> name() const {
    const gchar* name = bus_ != nullptr ? g_dbus_connection_get_unique_name(bus_) : nullptr;
    return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

// What is remembered of an application outlives other connections that come and go on the
// bus (every client of it does): only the application's own going takes it.
TEST(X11Accessibility, OtherConnectionsComingAndGoingKeepWhatIsRemembered) {
  auto client = TestClient::start({Rect{100, 100, 400, 300}, 0xff0000});
  ASSERT_TRUE(client);
  Atspi atspi;
  std::optional<AtspiRef> window;
  ASSERT_TRUE(eventually([&] {
    for (const auto& app :
         atspi.applications(std::chrono::steady_clock::now() + 5s).value_or(std::vector<AtspiRef>{})) {
      if (atspi.pid(app.bus, std::chrono::steady_clock::now() + 5s) != client->pid()) continue;
      auto kids = atspi.windows(app, std::chrono::steady_clock::now() + 5s).value_or(std::vector<AtspiRef>{});
      if (!kids.empty()) window = kids.front();
    }
    return window.has_value();
  }));
  const auto calls_for_role = [&] {
    const auto before = atspi.calls();
    EXPECT_TRUE(atspi.role(*window, std::chrono::steady_clock::now() + 5s));
    return atspi.calls() - before;
  };
  EXPECT_EQ(calls_for_role(), 1U);
  EXPECT_EQ(calls_for_role(), 0U);
  const std::size_t known = atspi.connections_known();
  {
    const BusClient other;
    ASSERT_TRUE(other.name());
    // Its process, once asked, is remembered until the bus announces its going.
    EXPECT_EQ(atspi.pid(*other.name(), std::chrono::steady_clock::now() + 5s), ::getpid());
    EXPECT_EQ(atspi.connections_known(), known + 1);
  }
  ASSERT_TRUE(eventually([&] { return atspi.connections_known() == known; }));
  EXPECT_EQ(calls_for_role(), 0U);
}

}  // namespace
}  // namespace capture_macos::x11

namespace capture_macos::x11 {
namespace {

struct SwingCase {
  const char* name;
  std::optional<WindowManager::Kind> manager;
};

void PrintTo(const SwingCase& c, std::ostream* out) { *out << c.name; }

class X11SwingApplication : public ::testing::TestWithParam<SwingCase> {
 protected:
  void SetUp() override {
    if (const auto why = SwingForm::unavailable()) GTEST_SKIP() << *why;
    if (GetParam().manager) {
      wm_ = WindowManager::start(*GetParam().manager);
      ASSERT_TRUE(wm_);
    }
    backend_ = open_backend();
    ASSERT_TRUE(backend_);
    form_ = SwingForm::start(300, 200);
    ASSERT_TRUE(form_);
  }

  // The element at the centre of `r` once it is `role`, named and placed (the tree of a
  // window or popup that just showed registers a little later, and a window a manager frames
  // shows again). A virtual machine starved of its core answers slowly: a lookup that runs
  // out of its time names what it reached.
  std::optional<SemanticTarget> at(const Rect& r, const std::string& role) {
    const Point p = centre(r);
    std::optional<SemanticTarget> found;
    eventually(
        [&] {
          found = semantic_target_at(backend_->backends(), p.x, p.y);
          return found && found->role == role && found->label && found->bounds;
        },
        kStarved);
    return found;
  }

  static constexpr std::chrono::seconds kStarved{40};

  bool click(const Rect& r) {
    const Point p = centre(r);
    // Not --sync: a pointer already there never moves, and xdotool would wait.
    return xdotool({"mousemove", std::to_string(std::lround(p.x)), std::to_string(std::lround(p.y)), "sleep", "0.1",
                    "click", "1"});
  }

  std::unique_ptr<WindowManager> wm_;
  std::optional<X11Backends> backend_;
  std::unique_ptr<SwingForm> form_;
};

struct Pressed {
  std::string widget;
  const char* role;
  const char* label;
};

void expect_pressed(const std::optional<SemanticTarget>& target, const Pressed& press, const Rect& place, pid_t pid) {
  SCOPED_TRACE(press.widget);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->role, press.role) << describe(target);
  EXPECT_EQ(target->label, press.label) << describe(target);
  EXPECT_EQ(target->process_id, pid);
  ASSERT_TRUE(target->bounds) << describe(target);
  EXPECT_TRUE(near(*target->bounds, place)) << describe(target);
}

// Java reports its frame at -1,-1 -1x-1 and answers a point with the container asked (a root
// pane, a panel of three dozen controls), its menus' items and its combo box's popup placed
// from the menu or the combo box: each control pressed is still named and placed, in the
// frame and in its popups (the menu's inside the frame, the combo box's in a window of its
// own).
TEST_P(X11SwingApplication, EveryControlPressedIsNamedAndPlaced) {
  const Pressed controls[] = {
      {"name", "AXTextField", "Name"},
      {"email", "AXTextField", "Email"},
      {"password", "AXTextField", "Password"},
      {"subscribe", "AXCheckBox", "Subscribe"},
      {"green", "AXCell", "Green"},
      {"submit", "AXButton", "Submit"},
      {"size", "AXComboBox", "Small"},
      {"file", "AXMenu", "File"},
      {"option", "AXCheckBox", "Option 24"},
  };
  for (const auto& press : controls) {
    const Rect place = form_->widget(press.widget);
    expect_pressed(at(place, press.role), press, place, form_->pid());
  }
  const auto password = at(form_->widget("password"), "AXTextField");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->subrole, "AXSecureTextField");
  EXPECT_TRUE(password->sensitive);

  struct Popup {
    const char* opener;
    std::vector<std::string> items;
    std::vector<const char*> labels;
    const char* role;
  };
  for (const auto& popup : {Popup{"size", {"small", "medium", "large"}, {"Small", "Medium", "Large"}, "AXCell"},
                            Popup{"file", {"save", "quit"}, {"Save", "Quit"}, "AXMenuItem"}}) {
    ASSERT_TRUE(click(form_->widget(popup.opener)));
    const auto items = form_->shown(popup.items);
    ASSERT_TRUE(items);
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Rect& place = (*items)[i];
      expect_pressed(at(place, popup.role), {popup.items[i], popup.role, popup.labels[i]}, place, form_->pid());
    }
    if (std::string(popup.opener) == "size") {
      ASSERT_TRUE(xdotool({"key", "Escape"}));
    }
  }
  // The open menu's title is still the menu, though the wrapper places its items over it.
  expect_pressed(at(form_->widget("file"), "AXMenu"), {"file (open)", "AXMenu", "File"}, form_->widget("file"),
                 form_->pid());
}

// A key goes to the focused field, the password field among them, which is masked in every
// frame of the form's recording.
TEST_P(X11SwingApplication, TheFocusedFieldTakesTheKeysAndThePasswordIsMasked) {
  struct Focus {
    const char* widget;
    const char* label;
    bool sensitive;
  };
  for (const auto& f : {Focus{"email", "Email", false}, Focus{"password", "Password", true}}) {
    SCOPED_TRACE(f.widget);
    const Rect field = form_->widget(f.widget);
    ASSERT_TRUE(at(field, "AXTextField"));
    ASSERT_TRUE(click(field));
    ASSERT_TRUE(xdotool({"type", "x"}));
    std::optional<SemanticTarget> focused;
    EXPECT_TRUE(eventually(
        [&] {
          focused = focused_semantic_target(backend_->backends());
          return focused && focused->label == f.label && focused->bounds;
        },
        kStarved))
        << describe(focused);
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->role, "AXTextField");
    EXPECT_EQ(focused->sensitive, f.sensitive);
    EXPECT_EQ(focused->process_id, form_->pid());
    ASSERT_TRUE(focused->bounds);
    EXPECT_TRUE(near(*focused->bounds, field)) << describe(focused);
  }

  const auto selection = window_selection(*backend_, form_->window(), form_->pid());
  ASSERT_TRUE(selection);
  // Its label "Password" counts as sensitive too, by its word.
  const Rect password = form_->widget("password");
  // A walk that runs out of its time on a starved core ends where it got to.
  std::vector<SemanticTarget> sensitive;
  const auto secure = [](const SemanticTarget& t) { return t.subrole == "AXSecureTextField"; };
  eventually(
      [&] {
        sensitive = selection->sensitive_targets();
        return std::any_of(sensitive.begin(), sensitive.end(), secure);
      },
      kStarved);
  const auto field = std::find_if(sensitive.begin(), sensitive.end(), secure);
  ASSERT_NE(field, sensitive.end());
  EXPECT_EQ(field->label, "Password");
  ASSERT_TRUE(field->bounds);
  EXPECT_TRUE(near(*field->bounds, password)) << describe(*field);

  const auto masked = masked_frame(*selection);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->at(centre(password)), kMask);
  EXPECT_NE(masked->at(centre(form_->widget("email"))), kMask);
}

INSTANTIATE_TEST_SUITE_P(Managers, X11SwingApplication,
                         ::testing::Values(SwingCase{"NoManager", std::nullopt},
                                           SwingCase{"Openbox", WindowManager::Kind::Openbox}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace capture_macos::x11
