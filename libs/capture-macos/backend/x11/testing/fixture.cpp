#include "fixture.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

// Last: its macros (None, Status, Bool) would rewrite the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

extern char** environ;

namespace capture_macos::x11::test_support {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Waits for a child for at most `limit`; kills it past that.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Ends a child of ours (SIGTERM, then SIGKILL past 10 s) and waits for it; -1 after.
void stop_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  wait_bounded(pid, 10s);
  pid = -1;
}

bool parse_rect(const std::string& line, const std::string& key, Rect& out) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return false;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  // NOLINTNEXTLINE(cert-err34-c): a line of our own test client; four fields or nothing
  if (std::sscanf(line.c_str() + at + key.size() + 1, "%d,%d,%d,%d", &x, &y, &w, &h) != 4) {
    return false;
  }
  out = Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
  return true;
}

Rect offset(const Rect& r, const Rect& by) { return Rect{r.x + by.x, r.y + by.y, r.width, r.height}; }

// What `fd` gives until a newline has come, it ends, or `end` has passed: all that came, which
// may go on past the newline.
std::string read_to_newline(int fd, Clock::time_point end) {
  std::string text;
  while (text.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Starts a test client of ours with `environment` added to ours (its error output left out when
// `quiet`) and reads its first line, which it writes once its window shows; nothing (and a test
// failure) when it could not start. The line is empty when none came in time.
std::optional<std::string> start_reporting(std::vector<std::string> args, const std::vector<std::string>& environment,
                                           bool quiet, pid_t& pid, int* keep = nullptr,
                                           std::chrono::milliseconds limit = 20s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return std::nullopt;
  }
  auto cargs = c_args(args);
  std::vector<std::string> env = environment;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto cenv = c_args(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    pid = 0;
    ADD_FAILURE() << "cannot start " << args[0];
    return std::nullopt;
  }
  std::string line = read_to_newline(fds[0], Clock::now() + limit);
  if (keep != nullptr) {
    *keep = fds[0];
  } else {
    ::close(fds[0]);
  }
  return line;
}

}  // namespace

bool run(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  auto cargs = c_args(args);
  // Their answers (dbus-send prints the reply) are not the test's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  const int status = wait_bounded(pid, 20s);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::optional<X11Backends> open_backend() {
  auto backend = X11Backends::open();
  EXPECT_TRUE(backend) << (backend ? "" : backend.error());
  if (!backend) return std::nullopt;
  return std::move(*backend);
}

bool pointer_is_grabbed() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const int status =
      XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (status == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  return status == AlreadyGrabbed;
}

namespace {
struct GUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Reply = std::unique_ptr<GVariant, VariantUnref>;

Reply ask(GDBusConnection* bus, const char* destination, const char* path, const char* iface, const char* method,
          GVariant* params, const char* reply) {
  return Reply(g_dbus_connection_call_sync(bus, destination, path, iface, method, params,
                                           reinterpret_cast<const GVariantType*>(reply),
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr));
}
}  // namespace

std::optional<pid_t> accessibility_bus_owner(const char* name) {
  const std::unique_ptr<GDBusConnection, GUnref> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session) return std::nullopt;
  const Reply address =
      ask(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  if (!address) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(address.get(), "(&s)", &text);
  const std::unique_ptr<GDBusConnection, GUnref> a11y(g_dbus_connection_new_for_address_sync(
      text,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!a11y) return std::nullopt;
  const Reply pid = ask(a11y.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
  if (!pid) return std::nullopt;
  guint32 value = 0;
  g_variant_get(pid.get(), "(u)", &value);
  return static_cast<pid_t>(value);
}

std::unique_ptr<TestClient> TestClient::start(const Options& options, const std::vector<std::string>& environment) {
  std::vector<std::string> args{VELOTRA_X11_TEST_CLIENT,
                                "--x",
                                std::to_string(static_cast<int>(options.frame.x)),
                                "--y",
                                std::to_string(static_cast<int>(options.frame.y)),
                                "--width",
                                std::to_string(static_cast<int>(options.frame.width)),
                                "--height",
                                std::to_string(static_cast<int>(options.frame.height)),
                                "--colour",
                                [&] {
                                  char hex[8];
                                  std::snprintf(hex, sizeof hex, "%06x", options.colour & 0xffffffU);
                                  return std::string(hex);
                                }()};
  if (options.popup) args.insert(args.end(), {"--popup", "1"});
  std::unique_ptr<TestClient> client(new TestClient());
  const auto reported = start_reporting(std::move(args), environment, false, client->pid_);
  if (!reported) return nullptr;
  const std::string& line = *reported;

  unsigned long window = 0;
  const auto at = line.find("window=");
  if (at != std::string::npos) window = std::strtoul(line.c_str() + at + 7, nullptr, 10);
  client->frame_ = options.frame;
  if (window == 0 || !parse_rect(line, "colour", client->colour_) || !parse_rect(line, "name", client->name_) ||
      !parse_rect(line, "secret", client->secret_)) {
    ADD_FAILURE() << "the test client did not report ready: '" << line << "'";
    return nullptr;
  }
  client->window_ = static_cast<std::uint32_t>(window);
  client->colour_ = offset(client->colour_, options.frame);
  client->name_ = offset(client->name_, options.frame);
  client->secret_ = offset(client->secret_, options.frame);
  return client;
}

TestClient::~TestClient() { stop(); }

void TestClient::stop() { stop_child(pid_); }

namespace {

// Starts a program with its output and errors dropped, `environment` (NAME=value) added to
// ours; -1 when it cannot start.
pid_t spawn_quiet(std::vector<std::string> argv, const std::vector<std::string>& environment = {}) {
  auto cargs = c_args(argv);
  std::vector<std::string> env = environment;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto cenv = c_args(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The largest window the backend lists that `own` claims and that is mapped, once it covers more
// than 2,500 square points, waited for until `limit`; nothing (and a test failure if the backend
// or the display would not open) when none came.
std::optional<WindowInfo> largest_own_window(const std::function<bool(const WindowInfo&)>& own,
                                             std::chrono::milliseconds limit) {
  auto backend = X11Backends::open();
  if (!backend) {
    ADD_FAILURE() << backend.error();
    return std::nullopt;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    ADD_FAILURE() << "cannot open the test display";
    return std::nullopt;
  }
  const auto area = [](const WindowInfo& w) { return w.frame.width * w.frame.height; };
  std::optional<WindowInfo> largest;
  const bool shown = eventually(
      [&] {
        auto content = backend->screen->shareable_content(std::chrono::steady_clock::now() + 5s);
        if (!content) return false;
        largest.reset();
        for (const auto& w : content->windows) {
          if (!own(w) || (largest && area(w) <= area(*largest))) continue;
          XWindowAttributes a;
          if (XGetWindowAttributes(d, w.window_id, &a) == 0 || a.map_state != IsViewable) continue;
          largest = w;
        }
        return largest && area(*largest) > 2500;
      },
      limit);
  XCloseDisplay(d);
  return shown ? largest : std::nullopt;
}

// Whether some client redirects the root's children (only a window manager may): read from the
// root's masks, as asking for the redirect ourselves could make a starting manager find it
// taken and give up.
bool root_redirected(Display* d) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, DefaultRootWindow(d), &a) != 0 && (a.all_event_masks & SubstructureRedirectMask) != 0;
}

// A manager has taken the screen once it redirects the root's children and its check window is
// named (and, compositing, it holds the compositing selection); fluxbox never takes the manager
// selection.
bool window_manager_ready(Display* d, bool compositing, bool selection) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  ::Window wm = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining,
                         &raw) == Success &&
      raw != nullptr) {
    if (type == XA_WINDOW && format == 32 && count == 1) wm = reinterpret_cast<unsigned long*>(raw)[0];
    XFree(raw);
  }
  if (wm == 0 || (selection && XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) == 0) || !root_redirected(d)) {
    return false;
  }
  // A manager that has just gone leaves its property behind, naming a window that has gone too,
  // or whose id the server has since given to the next client (the starting manager among
  // them): only the live manager's check window names itself. Read through XCB, where a window
  // that has gone is an answer rather than Xlib's fatal error.
  xcb_connection_t* x = XGetXCBConnection(d);
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* own = xcb_get_property_reply(
      x, xcb_get_property(x, 0, static_cast<xcb_window_t>(wm), static_cast<xcb_atom_t>(check), XCB_ATOM_WINDOW, 0, 1),
      &error);
  const bool names_itself = own != nullptr && own->type == XCB_ATOM_WINDOW && own->format == 32 &&
                            xcb_get_property_value_length(own) == 4 &&
                            *static_cast<const xcb_window_t*>(xcb_get_property_value(own)) == wm;
  std::free(own);
  std::free(error);
  if (!names_itself) return false;
  if (compositing && XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) == 0) return false;
  return true;
}

// A manager takes the screen before it handles what it is asked: openbox, for one, drops the
// map requests of windows that come while it starts, and such a window never shows. It has
// started once a window of ours that asks to be shown is managed (given its WM_STATE).
bool manages_new_windows(Display* d) {
  const ::Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(d, probe);
  XSync(d, False);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const bool managed = eventually(
      [&] {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* raw = nullptr;
        const bool has = XGetWindowProperty(d, probe, wm_state, 0, 2, False, AnyPropertyType, &type, &format, &count,
                                            &remaining, &raw) == Success &&
                         type != 0;
        if (raw != nullptr) XFree(raw);
        return has;
      },
      2s);
  XDestroyWindow(d, probe);
  XSync(d, False);
  return managed;
}

// Once a manager's process has ended the server may still hold its connection, and with it
// the redirection of new windows' map requests to nobody; a manager may also give up its
// selection before its connection closes, and the next one would then find the redirection
// taken and quit. The manager has gone once nobody holds either.
bool no_window_manager() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const bool none = eventually(
      [&] { return XGetSelectionOwner(d, XInternAtom(d, "WM_S0", False)) == 0 && !root_redirected(d); }, 20s);
  XCloseDisplay(d);
  return none;
}

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start(Kind kind) {
  if (!no_window_manager()) {
    ADD_FAILURE() << "another window manager holds the screen";
    return nullptr;
  }
  std::unique_ptr<WindowManager> wm(new WindowManager());
  const bool compositing = kind == Kind::Xfwm4Compositing || kind == Kind::Metacity;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  switch (kind) {
    case Kind::Openbox: argv = {"openbox"}; break;
    case Kind::Xfwm4Compositing: argv = {"xfwm4", "--compositor=on"}; break;
    case Kind::Metacity: argv = {"metacity", "--composite"}; break;
    case Kind::I3:
    case Kind::Fluxbox:
    case Kind::Kwin: {
      // A home of its own: i3 without a configuration asks the user for one, fluxbox and kwin
      // write theirs into the home.
      char home[] = "/tmp/velotra-wm.XXXXXX";
      if (::mkdtemp(home) == nullptr) {
        ADD_FAILURE() << "cannot make a home for the window manager";
        return nullptr;
      }
      wm->home_ = home;
      environment = {"HOME=" + wm->home_};
      if (kind == Kind::I3) {
        const std::string config = wm->home_ + "/i3.config";
        if (FILE* f = std::fopen(config.c_str(), "w")) {
          std::fputs("# i3 config file (v4)\nfont pango:monospace 8\n", f);
          std::fclose(f);
        }
        argv = {"i3", "-c", config};
      } else if (kind == Kind::Kwin) {
        argv = {"kwin_x11"};
      } else {
        argv = {"fluxbox"};
      }
      break;
    }
  }
  wm->pid_ = spawn_quiet(argv, environment);
  if (wm->pid_ <= 0) {
    ADD_FAILURE() << "cannot start the window manager";
    return nullptr;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    ADD_FAILURE() << "cannot open the test display";
    return nullptr;
  }
  int status = 0;
  bool ended = false;
  const bool ready = eventually(
      [&] {
        ended = ::waitpid(wm->pid_, &status, WNOHANG) == wm->pid_;
        return ended || (window_manager_ready(d, compositing, kind != Kind::Fluxbox) && manages_new_windows(d));
      },
      30s);
  XCloseDisplay(d);
  if (ended) {
    wm->pid_ = -1;
    ADD_FAILURE() << "the window manager ended as it started, status " << status;
    return nullptr;
  }
  if (!ready) {
    ADD_FAILURE() << "the window manager did not take the screen";
    return nullptr;
  }
  return wm;
}

bool WindowManager::replace_with(Kind kind) {
  std::vector<std::string> argv;
  switch (kind) {
    case Kind::Openbox: argv = {"openbox", "--replace"}; break;
    case Kind::Xfwm4Compositing: argv = {"xfwm4", "--compositor=on", "--replace"}; break;
    case Kind::Metacity: argv = {"metacity", "--composite", "--replace"}; break;
    case Kind::Kwin:
    case Kind::I3:
    case Kind::Fluxbox: ADD_FAILURE() << "this manager cannot replace another"; return false;
  }
  const pid_t next = spawn_quiet(argv);
  if (next <= 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return false;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    ADD_FAILURE() << "cannot open the test display";
    return false;
  }
  int status = 0;
  bool next_ended = false;
  const bool handed = eventually(
      [&] {
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        next_ended = ::waitpid(next, &status, WNOHANG) == next;
        return next_ended ||
               (pid_ < 0 && window_manager_ready(d, kind != Kind::Openbox, true) && manages_new_windows(d));
      },
      30s);
  XCloseDisplay(d);
  if (next_ended) {
    ADD_FAILURE() << argv[0] << " ended as it started, status " << status;
    return false;
  }
  if (!handed) {
    ADD_FAILURE() << argv[0] << " did not take the screen";
    stop_child(pid_);
    pid_ = next;
    return false;
  }
  pid_ = next;
  return true;
}

WindowManager::~WindowManager() {
  stop_child(pid_);
  EXPECT_TRUE(no_window_manager()) << "the window manager did not go";
  if (!home_.empty()) run({"rm", "-rf", home_});
}

bool popup_at(Point p) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  bool popup = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = n; i-- > 0;) {  // top first
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable || a.c_class != InputOutput) {
        continue;
      }
      if (p.x < a.x || p.y < a.y || p.x >= a.x + a.width || p.y >= a.y + a.height) continue;
      popup = a.override_redirect != 0;
      break;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return popup;
}

std::optional<Point> window_origin(std::uint32_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  const bool ok = XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
  XCloseDisplay(d);
  if (!ok) return std::nullopt;
  return Point{static_cast<double>(x), static_cast<double>(y)};
}

namespace {

std::uint32_t window_in(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint32_t>(std::strtoul(line.c_str() + at + key.size() + 2, nullptr, 10));
}

}  // namespace

std::unique_ptr<Gtk4Client> Gtk4Client::start(int x, int y, const std::vector<std::string>& environment) {
  std::unique_ptr<Gtk4Client> client(new Gtk4Client());
  const auto reported = start_reporting({VELOTRA_X11_GTK4_CLIENT, "--x", std::to_string(x), "--y", std::to_string(y)},
                                        environment, true, client->pid_);
  if (!reported) return nullptr;
  const std::string& line = *reported;
  client->window_ = window_in(line, "window");
  const auto origin = client->window_ != 0 ? window_origin(client->window_) : std::nullopt;
  if (!origin) {
    ADD_FAILURE() << "the GTK 4 test client did not report ready: '" << line << "'";
    return nullptr;
  }
  client->line_ = line;
  client->origin_ = *origin;
  return client;
}

std::unique_ptr<Gtk4Client> Gtk4Client::start_two(int x, int y, Point second) {
  std::unique_ptr<Gtk4Client> client(new Gtk4Client());
  const auto reported =
      start_reporting({VELOTRA_X11_GTK4_CLIENT, "--x", std::to_string(x), "--y", std::to_string(y), "--x2",
                       std::to_string(static_cast<int>(second.x)), "--y2", std::to_string(static_cast<int>(second.y))},
                      {}, true, client->pid_);
  if (!reported) return nullptr;
  const std::string& line = *reported;
  client->window_ = window_in(line, "window");
  client->window2_ = window_in(line, "window2");
  const auto origin = client->window_ != 0 ? window_origin(client->window_) : std::nullopt;
  const auto origin2 = client->window2_ != 0 ? window_origin(client->window2_) : std::nullopt;
  if (!origin || !origin2) {
    ADD_FAILURE() << "the GTK 4 test client did not report two windows ready: '" << line << "'";
    return nullptr;
  }
  client->line_ = line;
  client->origin_ = *origin;
  client->origin2_ = *origin2;
  return client;
}

Gtk4Client::~Gtk4Client() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_bounded(pid_, 10s);
}

Rect Gtk4Client::widget(const std::string& name) const {
  Rect r;
  if (!parse_rect(line_, " " + name, r)) {
    ADD_FAILURE() << "no " << name << " in '" << line_ << "'";
    return r;
  }
  const Point& o = !name.empty() && name.back() == '2' ? origin2_ : origin_;
  return Rect{r.x + o.x, r.y + o.y, r.width, r.height};
}

namespace {

// Whether `pid` is a descendant of `ancestor`, from the parents /proc names.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int up = 0; up < 16 && pid > 1; ++up) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    // The name in parentheses may hold spaces: the parent follows the last ')' and the state.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr) return false;
    char state = 0;
    int parent = 0;
    // NOLINTNEXTLINE(cert-err34-c): the kernel's own line; two fields or nothing
    if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return false;
    if (parent == ancestor) return true;
    pid = parent;
  }
  return false;
}

}  // namespace

void OnEachDesktop::SetUp() {
  if (GetParam()) {
    wm_ = WindowManager::start(*GetParam());
    ASSERT_TRUE(wm_);
  }
}

std::string desktop_name(const ::testing::TestParamInfo<Manager>& info) {
  if (!info.param) return "NoWindowManager";
  return *info.param == WindowManager::Kind::Openbox ? "Openbox" : "Xfwm4Compositing";
}

std::unique_ptr<Program> Program::start(const std::vector<std::string>& argv) { return start(argv, false); }

std::unique_ptr<Program> Program::start_launched(const std::vector<std::string>& argv) { return start(argv, true); }

std::unique_ptr<Program> Program::start(const std::vector<std::string>& argv, bool launched) {
  std::unique_ptr<Program> p(new Program());
  p->pid_ = spawn_quiet(argv);
  if (p->pid_ <= 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return nullptr;
  }
  const auto shown = largest_own_window(
      [&](const WindowInfo& w) {
        return w.owner_pid == p->pid_ || (launched && w.owner_pid && descends_from(*w.owner_pid, p->pid_));
      },
      // A browser starting on one loaded core has taken over 30 s.
      60s);
  if (!shown) {
    ADD_FAILURE() << argv[0] << " did not show";
    return nullptr;
  }
  if (shown->owner_pid != p->pid_) p->owner_ = shown->owner_pid.value_or(-1);
  p->window_ = shown->window_id;
  p->frame_ = shown->frame;
  return p;
}

std::unique_ptr<Program> Program::terminal(int x, int y, std::uint32_t rgb) {
  char colour[8];
  std::snprintf(colour, sizeof colour, "#%06x", rgb & 0xffffffU);
  return start({"xterm", "-geometry", "60x20+" + std::to_string(x) + "+" + std::to_string(y), "-bg", colour, "-fg",
                colour, "-cr", colour, "-b", "0", "-e", "sleep", "3600"});
}

Program::~Program() {
  if (owner_ > 0 && ::kill(owner_, SIGTERM) == 0) {
    // Not our child: gone once /proc no longer lists it.
    eventually([&] { return ::kill(owner_, 0) != 0; }, 10s);
    ::kill(owner_, SIGKILL);
  }
  stop_child(pid_);
}

namespace {

// Maps a plain window of one colour at `frame`, painted by the server, on a connection of its
// own, and waits (10 s at most) until it is mapped and, when `exposed`, exposed; `what` names it
// in the failure when it did not show. The display is null (and the test failed) when it would
// not open.
void show_plain_window(Display*& display, unsigned long& window, Rect frame, std::uint32_t rgb, bool exposed,
                       const char* what) {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "cannot open the test display";
    return;
  }
  window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), static_cast<int>(frame.x), static_cast<int>(frame.y),
                          static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height), 0, 0, rgb);
  XSelectInput(display, window, StructureNotifyMask | (exposed ? ExposureMask : NoEventMask));
  XMapRaised(display, window);
  bool mapped = false;
  bool seen = !exposed;
  const auto end = Clock::now() + 10s;
  while (!(mapped && seen) && Clock::now() < end) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      mapped = mapped || e.type == MapNotify;
      seen = seen || e.type == Expose;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 20);
  }
  XSync(display, False);
  EXPECT_TRUE(mapped && seen) << what << " did not show";
}

void close_plain_window(Display* display, unsigned long window) {
  if (display == nullptr) return;
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace

SolidWindow::SolidWindow(Rect frame, std::uint32_t rgb) {
  show_plain_window(display_, window_, frame, rgb, true, "the solid window");
}

SolidWindow::~SolidWindow() { close_plain_window(display_, window_); }

OwnerlessWindow::OwnerlessWindow(Rect frame, std::uint32_t rgb) {
  show_plain_window(display_, window_, frame, rgb, false, "the ownerless window");
}

OwnerlessWindow::~OwnerlessWindow() { close_plain_window(display_, window_); }

std::unique_ptr<ServerWithoutClientIds> ServerWithoutClientIds::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return nullptr;
  }
  std::vector<std::string> argv{"Xvfb",       "-displayfd", "3",          "-screen",    "0",         "2560x1440x24",
                                "+extension", "COMPOSITE",  "-extension", "X-Resource", "-nolisten", "tcp"};
  auto cargs = c_args(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::unique_ptr<ServerWithoutClientIds> server(new ServerWithoutClientIds());
  const int spawned = ::posix_spawnp(&server->pid_, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    server->pid_ = -1;
    ADD_FAILURE() << "cannot start Xvfb";
    return nullptr;
  }
  std::string number = read_to_newline(fds[0], Clock::now() + 30s);
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not report its display";
    return nullptr;
  }
  number.erase(number.find('\n'));
  const char* previous = std::getenv("DISPLAY");
  server->previous_display_ = previous != nullptr ? previous : "";
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return server;
}

ServerWithoutClientIds::~ServerWithoutClientIds() {
  if (!previous_display_.empty()) ::setenv("DISPLAY", previous_display_.c_str(), 1);
  stop_child(pid_);
}

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
  return out << "rgba(" << int{c.r} << "," << int{c.g} << "," << int{c.b} << "," << int{c.a} << ")";
}

Rgba rgb(std::uint32_t value) {
  return Rgba{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
              static_cast<std::uint8_t>(value), 255};
}

Rgba pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t width, double x, double y) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
  if (at + 4 > rgba.size()) return Rgba{0, 0, 0, 0};
  return Rgba{rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

}  // namespace capture_macos::x11::test_support

// A suite that builds this fixture without the Swing form (the end-to-end one) has no Java.
#ifndef VELOTRA_X11_SWING_CLASSES
#define VELOTRA_X11_SWING_CLASSES ""
#endif
#ifndef VELOTRA_JAVA
#define VELOTRA_JAVA ""
#endif

namespace capture_macos::x11::test_support {

namespace {

constexpr const char* kAtkWrapperJar = "/usr/share/java/java-atk-wrapper.jar";

}  // namespace

std::optional<std::string> SwingForm::unavailable() {
  if (std::string(VELOTRA_X11_SWING_CLASSES).empty()) return "no Java here (javac was not found at build time)";
  return std::nullopt;
}

std::unique_ptr<SwingForm> SwingForm::start(int x, int y) {
  if (::access(kAtkWrapperJar, R_OK) != 0) {
    ADD_FAILURE() << "the Java ATK wrapper is not installed (" << kAtkWrapperJar << ")";
    return nullptr;
  }
  std::unique_ptr<SwingForm> form(new SwingForm());
  // Debian's Java ships the wrapper switched off: the property turns it on for this program.
  // Without its performance data file in /tmp, named by the process id, which runs in other
  // process namespaces share.
  const auto reported =
      start_reporting({VELOTRA_JAVA, "-XX:-UsePerfData",
                       "-Djavax.accessibility.assistive_technologies=org.GNOME.Accessibility.AtkWrapper", "-cp",
                       std::string(kAtkWrapperJar) + ":" + VELOTRA_X11_SWING_CLASSES, "SwingForm", "--x",
                       std::to_string(x), "--y", std::to_string(y)},
                      {}, true, form->pid_, &form->output_, 60s);
  if (!reported) return nullptr;
  // The virtual machine may print notices of its own before.
  form->rest_ = *reported;
  const auto end = Clock::now() + 60s;
  while (form->line_.rfind("ready ", 0) != 0) {
    auto line = form->next_line(end);
    if (!line) {
      ADD_FAILURE() << "the Swing form did not report ready: '" << form->line_ << "'";
      return nullptr;
    }
    form->line_ = std::move(*line);
  }
  // A virtual machine starved of its core may take long to map its window.
  const auto shown = largest_own_window([&](const WindowInfo& w) { return w.owner_pid == form->pid_; }, 60s);
  if (!shown) {
    ADD_FAILURE() << "the Swing form's window is not listed";
    return nullptr;
  }
  form->window_ = shown->window_id;
  return form;
}

SwingForm::~SwingForm() {
  stop_child(pid_);
  if (output_ >= 0) ::close(output_);
}

Rect SwingForm::in_frame(const Rect& r, const Rect& root) const {
  // A manager may have framed and moved the window since the form reported, and without one
  // Java may take its frame to be at 0,0 for good: only the place within the root pane holds.
  // A starved machine's X server may not answer the first ask: Java's place is no stand-in.
  std::optional<Point> origin;
  if (!eventually([&] { return (origin = window_origin(window_)).has_value(); }, 20s)) {
    ADD_FAILURE() << "the Swing form's window " << window_ << " has no place";
    return r;
  }
  return Rect{r.x - root.x + origin->x, r.y - root.y + origin->y, r.width, r.height};
}

Rect SwingForm::widget(const std::string& name) const {
  Rect r;
  Rect root;
  if (!parse_rect(line_, " " + name, r) || !parse_rect(line_, " root", root)) {
    ADD_FAILURE() << "no " << name << " in '" << line_ << "'";
    return r;
  }
  return in_frame(r, root);
}

std::optional<std::string> SwingForm::next_line(std::chrono::steady_clock::time_point end) {
  if (rest_.find('\n') == std::string::npos) rest_ += read_to_newline(output_, end);
  const auto at = rest_.find('\n');
  if (at == std::string::npos) return std::nullopt;
  std::string line = rest_.substr(0, at);
  rest_.erase(0, at + 1);
  return line;
}

std::optional<std::vector<Rect>> SwingForm::shown(const std::vector<std::string>& names) {
  const auto end = Clock::now() + 20s;
  while (const auto line = next_line(end)) {
    std::vector<Rect> out(names.size());
    bool all = true;
    for (std::size_t i = 0; i < names.size(); ++i) all = all && parse_rect(*line, " " + names[i], out[i]);
    if (!all) continue;
    // A popup of its own window lies where Java put it; one inside the frame moves with it.
    if (Rect root; parse_rect(*line, " root", root)) {
      for (auto& r : out) r = in_frame(r, root);
    }
    return out;
  }
  ADD_FAILURE() << "the Swing form's " << names.front() << " did not show";
  return std::nullopt;
}

}  // namespace capture_macos::x11::test_support
