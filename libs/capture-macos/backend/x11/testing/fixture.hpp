#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_macos/geometry.hpp"
#include "capture_macos/x11_backend.hpp"
#include "test_tools/eventually.hpp"

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's Display: its header's macros would clash with the
                   // test framework's

// What the X11 backend's tests share. They run under testing/with-display: a private X
// server, session bus and accessibility bus of their own.
namespace capture_macos::x11::test_support {

using namespace std::chrono_literals;

using test_tools::eventually;

// Runs a program to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv);
// xdotool with these arguments.
bool xdotool(const std::vector<std::string>& args);

std::optional<X11Backends> open_backend();

// Whether some client holds the pointer grabbed (as the picker does while it runs).
bool pointer_is_grabbed();

// The process that holds a name on the accessibility bus, asked plainly of the bus, never of
// the name's holder (asking the registry would start it).
std::optional<pid_t> accessibility_bus_owner(const char* name);

// The GTK test application, started with its window at `frame` in one colour; stopped when
// this goes. Its rectangles are in root coordinates.
class TestClient {
 public:
  struct Options {
    Rect frame{100, 100, 400, 300};
    std::uint32_t colour = 0xff0000;
    bool popup = false;  // an override-redirect window, as menus and tooltips are
  };
  // Nothing (and a test failure) when it did not come up. `environment` (NAME=value) is added
  // to ours.
  static std::unique_ptr<TestClient> start(const Options& options, const std::vector<std::string>& environment = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint32_t window() const { return window_; }
  [[nodiscard]] Rect frame() const { return frame_; }
  [[nodiscard]] Rect colour_area() const { return colour_; }
  [[nodiscard]] Rect name_entry() const { return name_; }
  [[nodiscard]] Rect secret_entry() const { return secret_; }
  // Ends the application and waits for it.
  void stop();

 private:
  TestClient() = default;
  pid_t pid_ = -1;
  std::uint32_t window_ = 0;
  Rect frame_, colour_, name_, secret_;
};

// The GTK 4 test application (testing/gtk4_client.cpp), its window moved to x, y; stopped when
// this goes. Its rectangles are in root coordinates, as its widgets lay them out.
class Gtk4Client {
 public:
  // Nothing (and a test failure) when it did not come up. `environment` (NAME=value) is added.
  static std::unique_ptr<Gtk4Client> start(int x, int y, const std::vector<std::string>& environment = {});
  // With a second window of the same size (and content) at `second`, titled apart.
  static std::unique_ptr<Gtk4Client> start_two(int x, int y, Point second);
  ~Gtk4Client();
  Gtk4Client(const Gtk4Client&) = delete;
  Gtk4Client& operator=(const Gtk4Client&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint32_t window() const { return window_; }
  [[nodiscard]] std::uint32_t second_window() const { return window2_; }
  // "seven", "eight", "plus", "equals" (buttons), "name", "secret" (entries); "name2" and
  // "secret2" of the second window.
  [[nodiscard]] Rect widget(const std::string& name) const;

 private:
  Gtk4Client() = default;
  pid_t pid_ = -1;
  std::uint32_t window_ = 0;
  std::uint32_t window2_ = 0;
  std::string line_;
  Point origin_;
  Point origin2_;
};

// Whether the topmost window at a root point is an override-redirect one (a menu's popup).
bool popup_at(Point p);

// The Swing form (testing/SwingForm.java), read through the Java ATK wrapper, its frame at x, y;
// stopped when this goes. Its rectangles are in root coordinates, as Swing lays them out.
class SwingForm {
 public:
  // Why Java cannot run the form here (it was not built: no Java); nothing when it can.
  static std::optional<std::string> unavailable();
  // Nothing (and a test failure) when it did not come up.
  static std::unique_ptr<SwingForm> start(int x, int y);
  ~SwingForm();
  SwingForm(const SwingForm&) = delete;
  SwingForm& operator=(const SwingForm&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Its frame's X window, the largest of its process that is mapped.
  [[nodiscard]] std::uint32_t window() const { return window_; }
  // "name", "email", "password", "size", "subscribe", "colours", "green" (a row of the list),
  // "submit", "file" (the menu), "option" (Option 24).
  [[nodiscard]] Rect widget(const std::string& name) const;
  // Where the popup items `names` are once their popup shows ("small", "medium", "large": the
  // combo box's, in a window of its own; "save", "quit": the menu's, in the frame, placed as
  // `widget` places the frame's controls); nothing (and a test failure) when it did not show.
  std::optional<std::vector<Rect>> shown(const std::vector<std::string>& names);

 private:
  SwingForm() = default;
  // Where `r`, reported while the root pane was at `root`, lies in the frame's X window now.
  [[nodiscard]] Rect in_frame(const Rect& r, const Rect& root) const;
  // Its next line of output, waited for until `end`.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point end);
  pid_t pid_ = -1;
  int output_ = -1;
  std::uint32_t window_ = 0;
  std::string line_;
  std::string rest_;  // what it printed after its first line
};

// Where a window's top-left corner is in root coordinates.
std::optional<Point> window_origin(std::uint32_t window);

// A window manager on the test's display, until this goes.
class WindowManager {
 public:
  // i3 and fluxbox frame each client in an override-redirect window; metacity composites;
  // kwin_x11 (with its Breeze decoration) draws a title bar that GTK 3 counts in its frames.
  enum class Kind : std::uint8_t { Openbox, Xfwm4Compositing, I3, Fluxbox, Metacity, Kwin };
  // Nothing (and a test failure) when it did not take the screen within the deadline.
  static std::unique_ptr<WindowManager> start(Kind kind);
  // Hands the screen to another manager (Openbox, Xfwm4Compositing or Metacity) with its
  // --replace, as a user switching managers does: true once this one has ended and that one has
  // taken the screen; this then stands for that one.
  bool replace_with(Kind kind);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  WindowManager() = default;
  pid_t pid_ = -1;
  std::string home_;  // its configuration, for those that need one
};

// A suite run under each kind of desktop (`each_desktop`): no window manager, a reparenting one,
// a compositing one, started for each test.
using Manager = std::optional<WindowManager::Kind>;
class OnEachDesktop : public ::testing::TestWithParam<Manager> {
 protected:
  void SetUp() override;
  std::unique_ptr<WindowManager> wm_;
};
// For INSTANTIATE_TEST_SUITE_P: the managers, and each test's name after its manager.
inline auto each_desktop() {
  return ::testing::Values(Manager{}, Manager{WindowManager::Kind::Openbox},
                           Manager{WindowManager::Kind::Xfwm4Compositing});
}
std::string desktop_name(const ::testing::TestParamInfo<Manager>& info);

// Another application's program, shown once its window is listed as its own (the largest, if
// it has several); stopped when this goes.
class Program {
 public:
  // Nothing (and a test failure) when no window of it showed.
  static std::unique_ptr<Program> start(const std::vector<std::string>& argv);
  // One started through a launcher whose descendant owns the window (LibreOffice's starts its
  // office anew on a fresh profile): pid() is that owner, ended first when this goes.
  static std::unique_ptr<Program> start_launched(const std::vector<std::string>& argv);
  // A terminal (xterm) all of one colour at x, y: a window without an accessibility tree.
  static std::unique_ptr<Program> terminal(int x, int y, std::uint32_t rgb);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  [[nodiscard]] pid_t pid() const { return owner_ > 0 ? owner_ : pid_; }
  [[nodiscard]] std::uint32_t window() const { return window_; }
  // Where the backend lists the window.
  [[nodiscard]] Rect frame() const { return frame_; }

 private:
  Program() = default;
  static std::unique_ptr<Program> start(const std::vector<std::string>& argv, bool launched);
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // a descendant that owns the window, when launched
  std::uint32_t window_ = 0;
  Rect frame_;
};

// A plain window of one colour, painted by the server itself, made by this test process (so
// it counts as one of the backend's own windows).
class SolidWindow {
 public:
  SolidWindow(Rect frame, std::uint32_t rgb);
  ~SolidWindow();
  SolidWindow(const SolidWindow&) = delete;
  SolidWindow& operator=(const SolidWindow&) = delete;
  [[nodiscard]] std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

// A plain window of one colour, on a connection of its own, without _NET_WM_PID: on a
// server without X-Resource (ServerWithoutClientIds) nobody can name its owner. Removed
// when this goes.
class OwnerlessWindow {
 public:
  OwnerlessWindow(Rect frame, std::uint32_t rgb);
  ~OwnerlessWindow();
  OwnerlessWindow(const OwnerlessWindow&) = delete;
  OwnerlessWindow& operator=(const OwnerlessWindow&) = delete;
  [[nodiscard]] std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

// A second X server of the test's, without the X-Resource extension (as some servers and
// remote clients' connections are): this process and what it starts use it until this goes.
class ServerWithoutClientIds {
 public:
  // Nothing (and a test failure) when it did not come up.
  static std::unique_ptr<ServerWithoutClientIds> start();
  ~ServerWithoutClientIds();
  ServerWithoutClientIds(const ServerWithoutClientIds&) = delete;
  ServerWithoutClientIds& operator=(const ServerWithoutClientIds&) = delete;

 private:
  ServerWithoutClientIds() = default;
  pid_t pid_ = -1;
  std::string previous_display_;
};

struct Rgba {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
std::ostream& operator<<(std::ostream& out, const Rgba& c);
Rgba rgb(std::uint32_t rgb);
Rgba pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t width, double x, double y);

}  // namespace capture_macos::x11::test_support
