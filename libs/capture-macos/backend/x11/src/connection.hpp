#pragma once

// The layer's headers come before X11's, whose macros (KeyPress, ButtonPress, None) would
// otherwise rewrite the layer's names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"
#include "capture_macos/geometry.hpp"

#include <X11/Xlib.h>

namespace capture_macos::x11 {

// One Xlib connection. Xlib runs without XInitThreads here (the app's toolkit decides that),
// so a connection belongs to one thread at a time and its owner serialises every use.
//
// Protocol errors of our connections never reach the process-wide handler's default, which
// ends the process: they are collected here and read with sync_errors.
class Connection {
 public:
  // An empty name opens $DISPLAY.
  static base::Result<std::unique_ptr<Connection>, std::string> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Display* display() const { return display_; }
  [[nodiscard]] ::Window root() const { return DefaultRootWindow(display_); }
  [[nodiscard]] std::string name() const { return DisplayString(display_); }
  Atom atom(const char* name);

  // Whether the server answers a request by the deadline. While another client holds the
  // server grabbed it answers nobody else, and an Xlib call waits for the grab to end, however
  // long that is; this waits no longer than the deadline.
  bool answers_by(Deadline deadline);

  void clear_errors() { first_error_ = Success; }
  // Waits until the server has handled every request sent so far; answers the first error
  // code since clear_errors (Success when none).
  unsigned char sync_errors();
  void record_error(unsigned char code) {
    if (first_error_ == Success) first_error_ = code;
  }

  // Whether the server names its clients' processes (X-Resource 1.2): asked once.
  bool names_client_processes();

 private:
  explicit Connection(Display* display) : display_(display) {}

  Display* display_;
  unsigned char first_error_ = Success;
  std::optional<bool> names_client_processes_;
  std::unordered_map<std::string, Atom> atoms_;
};

struct WindowState {
  // The visible window in root coordinates: its inside less the margins that client-side
  // decorations draw their shadows in.
  Rect frame;
  // All of its inside in root coordinates, those margins included.
  Rect inside;
  // Where that visible part starts in the window's composite pixmap, which holds the border too.
  int pixmap_x = 0;
  int pixmap_y = 0;
  bool shadowed = false;
  bool viewable = false;
  bool input_output = true;
  bool override_redirect = false;
  int border = 0;
  int depth = 0;
  Visual* visual = nullptr;
};

// Nothing when the window does not exist (any more).
std::optional<WindowState> window_state(Connection& c, ::Window window);

// The states of many windows, asked all at once; nothing for those that do not exist. Their
// visuals are not looked up.
std::vector<std::optional<WindowState>> window_states(Connection& c, const std::vector<::Window>& windows);

// The application windows: the window manager's client list when one runs, otherwise the
// top-level windows (with the client window inside each window manager frame).
std::vector<::Window> client_windows(Connection& c, Deadline deadline);

// The application windows as client_windows lists them, and those listed before that the X
// server still holds as clients. While one window manager hands the screen to another, the
// new one's client list is empty or partial for a moment: a window leaves the list only when
// the server says it has gone, destroyed or withdrawn (unmapped, and by its WM_STATE neither
// normal nor iconic).
class ClientWindows {
 public:
  std::vector<::Window> list(Connection& c, Deadline deadline);

 private:
  std::vector<::Window> known_;
};

// The process of each window's client, from the X-Resource extension, else _NET_WM_PID, else
// the window's stand-in owner.
std::vector<std::optional<std::int32_t>> window_pids(Connection& c, const std::vector<::Window>& windows);

// A window whose owner the X server cannot name still belongs to some application other than
// every named one and this one: it answers as owned by a process id that no process has, so
// that the process filter tells it apart and picking it still names it. Every window of one
// client shares it (the client of its client leader, else its own), so that a recording of one
// of them keeps its dialogs and menus.
std::int32_t stand_in_owner(Connection& c, ::Window window);

// A window of the same client open over a listed one: a dialog transient for it (or for its
// group), a dialog of that dialog, a menu or popup of any of them.
struct ChildWindow {
  ::Window window = None;
  Rect frame;  // visible, in root coordinates
};

// The child windows of each of `listed` (client windows, with their window_states), viewable
// ones only, in no particular order.
std::vector<std::vector<ChildWindow>> child_windows(Connection& c, const std::vector<::Window>& listed,
                                                    const std::vector<std::optional<WindowState>>& states);

// An override-redirect window that no window manager manages (no WM_STATE): a menu or tooltip.
bool is_popup(Connection& c, ::Window window);

// The top-level window (a child of the root) that holds `window`.
::Window toplevel_of(Connection& c, ::Window window);

// The client window inside the top-level window that holds `window`.
::Window toplevel_client(Connection& c, ::Window window);

// The client window of the topmost viewable top-level window at a root point, as the user
// sees it: a point on a client-side shadow belongs to what lies below. `skip_popups` passes
// over override-redirect windows that hold no client (menus, tooltips), though not the
// override-redirect frames that some managers (i3, fluxbox) put clients in.
std::optional<::Window> client_window_at(Connection& c, double x, double y, bool skip_popups);

// The top-level windows, bottom to top.
std::vector<::Window> toplevel_windows(Connection& c);

// The monitors the user sees (RandR 1.5), else the active CRTCs, else the whole screen.
std::vector<DisplayInfo> displays(Connection& c);

}  // namespace capture_macos::x11
