#include "connection.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcbext.h>
// Xlibint.h's own min and max would shadow the standard library's.
#undef min
#undef max

namespace capture_macos::x11 {
namespace {

// Our connections, for the error hooks. Xlib hands a hook only the Display.
std::mutex g_registry_mutex;
std::vector<Connection*> g_registry;
XErrorHandler g_previous_handler = nullptr;

Connection* registered(Display* display) {
  const std::lock_guard lock(g_registry_mutex);
  for (auto* c : g_registry) {
    if (c->display() == display) return c;
  }
  return nullptr;
}

// Errors that Xlib meets while waiting for a reply: the per-display hook keeps them from the
// process-wide handler, whoever installed that one last.
int on_reply_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  if (auto* c = registered(display)) c->record_error(error->errorCode);
  *ret_code = 0;
  return True;
}

// Errors met elsewhere (while flushing, or reading events) reach the process-wide handler:
// ours when nobody replaced it, passing foreign displays on to the one it replaced.
int on_protocol_error(Display* display, XErrorEvent* event) {
  if (auto* c = registered(display)) {
    c->record_error(event->error_code);
    return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

void install_process_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(&on_protocol_error); });
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// A 32-bit property (CARDINAL or WINDOW): Xlib hands each item as a long.
std::optional<std::vector<unsigned long>> long_property(Connection& c, ::Window window, Atom name, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(c.display(), window, name, 0, 1 << 16, False, type, &actual_type,
                                        &actual_format, &count, &remaining, &raw);
  XPtr<unsigned char> data(raw);
  if (status != Success || actual_type != type || actual_format != 32) return std::nullopt;
  const auto* items = reinterpret_cast<const unsigned long*>(data.get());
  return std::vector<unsigned long>(items, items + count);
}

std::vector<::Window> children_of(Connection& c, ::Window window) {
  ::Window root = None;
  ::Window parent = None;
  ::Window* raw = nullptr;
  unsigned int count = 0;
  if (XQueryTree(c.display(), window, &root, &parent, &raw, &count) == 0) return {};
  XPtr<::Window> kids(raw);
  return std::vector<::Window>(kids.get(), kids.get() + count);
}

bool passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// GTK draws the shadows of client-side decorations inside the window and names their widths
// in _GTK_FRAME_EXTENTS; margins that would leave nothing visible are not believed.
template <typename Value>
Margins margins_from(const Value* e, std::size_t count, int width, int height) {
  if (e == nullptr || count != 4) return {};
  constexpr unsigned long kLimit = 1U << 15;
  if (e[0] >= kLimit || e[1] >= kLimit || e[2] >= kLimit || e[3] >= kLimit) return {};
  const Margins m{static_cast<int>(e[0]), static_cast<int>(e[1]), static_cast<int>(e[2]), static_cast<int>(e[3])};
  if (m.left + m.right >= width || m.top + m.bottom >= height) return {};
  return m;
}

// XCB replies are the caller's to free, errors too.
struct CFree {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc): XCB's allocation
};
template <typename T>
using XcbPtr = std::unique_ptr<T, CFree>;

template <typename Reply, typename Cookie, typename Fetch>
XcbPtr<Reply> reply_of(xcb_connection_t* x, Cookie cookie, Fetch fetch) {
  xcb_generic_error_t* error = nullptr;
  XcbPtr<Reply> reply(fetch(x, cookie, &error));
  const XcbPtr<xcb_generic_error_t> dropped(error);
  return reply;
}

// A window's attributes and one of its properties. Asked of many windows at once, their
// answers come back in one round trip.
struct AttributesAsk {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t property;
};
struct Attributes {
  XcbPtr<xcb_get_window_attributes_reply_t> attributes;  // none: the window does not exist
  XcbPtr<xcb_get_property_reply_t> property;
};

std::vector<AttributesAsk> ask_attributes(xcb_connection_t* x, const std::vector<::Window>& windows,
                                          xcb_atom_t property, xcb_atom_t type, std::uint32_t length) {
  std::vector<AttributesAsk> out;
  out.reserve(windows.size());
  for (const auto w : windows) {
    const auto id = static_cast<xcb_window_t>(w);
    out.push_back(
        AttributesAsk{xcb_get_window_attributes(x, id), xcb_get_property(x, 0, id, property, type, 0, length)});
  }
  return out;
}

Attributes take(xcb_connection_t* x, const AttributesAsk& a) {
  return Attributes{reply_of<xcb_get_window_attributes_reply_t>(x, a.attributes, xcb_get_window_attributes_reply),
                    reply_of<xcb_get_property_reply_t>(x, a.property, xcb_get_property_reply)};
}

bool has_value(const XcbPtr<xcb_get_property_reply_t>& p) { return p && p->type != XCB_NONE; }

// What window_state reads of a window, asked of many at once.
struct StateAsk {
  AttributesAsk attributes;  // with its _GTK_FRAME_EXTENTS
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
};

std::vector<StateAsk> ask_states(Connection& c, const std::vector<::Window>& windows) {
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto root = static_cast<xcb_window_t>(c.root());
  // One item more than the four margins: a longer property is no frame extents.
  const auto attributes =
      ask_attributes(x, windows, static_cast<xcb_atom_t>(c.atom("_GTK_FRAME_EXTENTS")), XCB_ATOM_CARDINAL, 5);
  std::vector<StateAsk> out;
  out.reserve(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto id = static_cast<xcb_window_t>(windows[i]);
    out.push_back(StateAsk{attributes[i], xcb_get_geometry(x, id), xcb_translate_coordinates(x, id, root, 0, 0)});
  }
  return out;
}

// Nothing when the window does not exist; `visual`, when given, receives its visual's id.
std::optional<WindowState> take_state(xcb_connection_t* x, const StateAsk& asked, xcb_visualid_t* visual = nullptr) {
  const auto [a, p] = take(x, asked.attributes);
  const auto g = reply_of<xcb_get_geometry_reply_t>(x, asked.geometry, xcb_get_geometry_reply);
  const auto t = reply_of<xcb_translate_coordinates_reply_t>(x, asked.origin, xcb_translate_coordinates_reply);
  if (!a || !g || !t) return std::nullopt;
  Margins m;
  if (p && p->type == XCB_ATOM_CARDINAL && p->format == 32) {
    m = margins_from(static_cast<const std::uint32_t*>(xcb_get_property_value(p.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(p.get())) / 4, g->width, g->height);
  }
  WindowState s;
  s.frame = Rect{static_cast<double>(t->dst_x + m.left), static_cast<double>(t->dst_y + m.top),
                 static_cast<double>(g->width - m.left - m.right), static_cast<double>(g->height - m.top - m.bottom)};
  s.inside = Rect{static_cast<double>(t->dst_x), static_cast<double>(t->dst_y), static_cast<double>(g->width),
                  static_cast<double>(g->height)};
  s.pixmap_x = g->border_width + m.left;
  s.pixmap_y = g->border_width + m.top;
  s.shadowed = m.left != 0 || m.right != 0 || m.top != 0 || m.bottom != 0;
  s.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
  s.input_output = a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  s.override_redirect = a->override_redirect != 0;
  s.border = g->border_width;
  s.depth = g->depth;
  if (visual != nullptr) *visual = a->visual;
  return s;
}

// Xlib's own description of a visual, as XGetWindowAttributes answers it.
Visual* visual_of(Display* d, VisualID id) {
  for (int s = 0; s < ScreenCount(d); ++s) {
    const Screen* screen = ScreenOfDisplay(d, s);
    for (int i = 0; i < screen->ndepths; ++i) {
      const Depth& depth = screen->depths[i];
      for (int v = 0; v < depth.nvisuals; ++v) {
        if (depth.visuals[v].visualid == id) return &depth.visuals[v];
      }
    }
  }
  return nullptr;
}

// The WM_STATE holder at most two levels under each top-level window, asked level by level
// of all of them at once: one round trip a level instead of some for each window.
std::vector<::Window> clients_of(Connection& c, const std::vector<::Window>& tops) {
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto wm_state = static_cast<xcb_atom_t>(c.atom("WM_STATE"));
  std::vector<::Window> out = tops;
  std::vector<std::vector<::Window>> frontier(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i) frontier[i] = {tops[i]};
  for (int depth = 0; depth < 3; ++depth) {
    struct Asked {
      std::size_t top;
      ::Window window;
      xcb_get_property_cookie_t state;
      xcb_query_tree_cookie_t tree;
    };
    std::vector<Asked> asked;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      for (const auto w : frontier[i]) {
        const auto id = static_cast<xcb_window_t>(w);
        asked.push_back(Asked{i, w, xcb_get_property(x, 0, id, wm_state, XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                              depth < 2 ? xcb_query_tree(x, id) : xcb_query_tree_cookie_t{0}});
      }
      frontier[i].clear();
    }
    std::vector<bool> found(tops.size(), false);
    std::vector<std::vector<::Window>> next(tops.size());
    for (const auto& a : asked) {
      const auto state = reply_of<xcb_get_property_reply_t>(x, a.state, xcb_get_property_reply);
      XcbPtr<xcb_query_tree_reply_t> tree;
      if (a.tree.sequence != 0) tree = reply_of<xcb_query_tree_reply_t>(x, a.tree, xcb_query_tree_reply);
      if (found[a.top]) continue;
      if (state && state->type != XCB_NONE) {
        out[a.top] = a.window;
        found[a.top] = true;
        continue;
      }
      if (tree) {
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        next[a.top].insert(next[a.top].end(), kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    bool more = false;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (!found[i]) frontier[i] = std::move(next[i]);
      more = more || !frontier[i].empty();
    }
    if (!more) break;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Connection>, std::string> Connection::open(const std::string& name) {
  const char* display_name = name.empty() ? nullptr : name.c_str();
  if (display_name == nullptr) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return base::fail(std::string("DISPLAY is not set"));
  }
  install_process_handler();
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) {
    return base::fail("cannot open X display " + std::string(XDisplayName(display_name)));
  }
  std::unique_ptr<Connection> c(new Connection(display));
  {
    const std::lock_guard lock(g_registry_mutex);
    g_registry.push_back(c.get());
  }
  if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, &on_reply_error);
  return c;
}

Connection::~Connection() {
  XCloseDisplay(display_);
  const std::lock_guard lock(g_registry_mutex);
  g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), this), g_registry.end());
}

Atom Connection::atom(const char* name) {
  const auto found = atoms_.find(name);
  if (found != atoms_.end()) return found->second;
  const Atom a = XInternAtom(display_, name, False);
  atoms_.emplace(name, a);
  return a;
}

bool Connection::answers_by(Deadline deadline) {
  xcb_connection_t* x = XGetXCBConnection(display_);
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(x);
  xcb_flush(x);
  const int fd = xcb_get_file_descriptor(x);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(x, cookie.sequence, &reply, &error) != 0) {
      std::free(reply);  // NOLINT(cppcoreguidelines-no-malloc): XCB's allocation
      std::free(error);  // NOLINT(cppcoreguidelines-no-malloc): XCB's allocation
      return true;
    }
    if (xcb_connection_has_error(x) != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // Answered once the grab ends; nobody waits for it then.
      xcb_discard_reply(x, cookie.sequence);
      return false;
    }
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
  }
}

bool Connection::names_client_processes() {
  if (!names_client_processes_) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    names_client_processes_ = XResQueryExtension(display_, &event_base, &error_base) != 0 &&
                              XResQueryVersion(display_, &major, &minor) != 0 && (major > 1 || minor >= 2);
  }
  return *names_client_processes_;
}

unsigned char Connection::sync_errors() {
  XSync(display_, False);
  return first_error_;
}

std::optional<WindowState> window_state(Connection& c, ::Window window) {
  xcb_visualid_t visual = 0;
  auto s = take_state(XGetXCBConnection(c.display()), ask_states(c, {window}).front(), &visual);
  if (s) s->visual = visual_of(c.display(), visual);
  return s;
}

std::vector<::Window> client_windows(Connection& c, Deadline deadline) {
  // A client list left behind by a window manager that has gone would name dead windows and
  // miss new ones: it counts only while the manager's check window still exists.
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto root = static_cast<xcb_window_t>(c.root());
  const auto check_cookie =
      xcb_get_property(x, 0, root, static_cast<xcb_atom_t>(c.atom("_NET_SUPPORTING_WM_CHECK")), XCB_ATOM_WINDOW, 0, 1);
  const auto list_cookie =
      xcb_get_property(x, 0, root, static_cast<xcb_atom_t>(c.atom("_NET_CLIENT_LIST")), XCB_ATOM_WINDOW, 0, 1U << 16);
  const auto check = reply_of<xcb_get_property_reply_t>(x, check_cookie, xcb_get_property_reply);
  const auto list = reply_of<xcb_get_property_reply_t>(x, list_cookie, xcb_get_property_reply);
  const auto windows_in = [](const XcbPtr<xcb_get_property_reply_t>& p) -> std::optional<std::vector<::Window>> {
    if (!p || p->type != XCB_ATOM_WINDOW || p->format != 32) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
    return std::vector<::Window>(v, v + xcb_get_property_value_length(p.get()) / 4);
  };
  const auto checked = windows_in(check);
  if (checked && !checked->empty()) {
    const auto exists = xcb_get_window_attributes(x, static_cast<xcb_window_t>(checked->front()));
    if (reply_of<xcb_get_window_attributes_reply_t>(x, exists, xcb_get_window_attributes_reply)) {
      if (auto listed = windows_in(list)) return *listed;
    }
  }
  if (passed(deadline)) return {};
  return clients_of(c, children_of(c, c.root()));
}

std::vector<::Window> ClientWindows::list(Connection& c, Deadline deadline) {
  std::vector<::Window> out = client_windows(c, deadline);
  const std::set<::Window> listed(out.begin(), out.end());
  std::vector<::Window> missing;
  for (const auto w : known_) {
    if (!listed.contains(w)) missing.push_back(w);
  }
  if (!missing.empty()) {
    xcb_connection_t* x = XGetXCBConnection(c.display());
    const auto wm_state = static_cast<xcb_atom_t>(c.atom("WM_STATE"));
    const auto asked = ask_attributes(x, missing, wm_state, wm_state, 1);
    for (std::size_t i = 0; i < missing.size(); ++i) {
      const auto [a, p] = take(x, asked[i]);
      if (!a) continue;  // destroyed
      // ICCCM's states: 0 withdrawn, 1 normal, 3 iconic. A manager that lets go of a window
      // leaves it mapped, or its state iconic, for the next one to take.
      std::uint32_t state = 0;
      if (p && p->format == 32 && xcb_get_property_value_length(p.get()) >= 4) {
        state = *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
      }
      if (a->map_state == XCB_MAP_STATE_UNMAPPED && state != 1 && state != 3) continue;  // withdrawn
      out.push_back(missing[i]);
    }
  }
  known_ = out;
  return out;
}

std::vector<std::optional<WindowState>> window_states(Connection& c, const std::vector<::Window>& windows) {
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto asked = ask_states(c, windows);
  std::vector<std::optional<WindowState>> out;
  out.reserve(windows.size());
  for (const auto& a : asked) out.push_back(take_state(x, a));
  return out;
}

std::vector<std::optional<std::int32_t>> window_pids(Connection& c, const std::vector<::Window>& windows) {
  std::vector<std::optional<std::int32_t>> out(windows.size());
  if (windows.empty()) return out;

  if (c.names_client_processes()) {
    std::vector<XResClientIdSpec> specs(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      specs[i].client = windows[i];
      specs[i].mask = XRES_CLIENT_ID_PID_MASK;
    }
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(c.display(), static_cast<long>(specs.size()), specs.data(), &count, &values) == Success) {
      // The answer names clients by their resource base, which every id they made shares.
      const XID mask = c.display()->resource_mask;
      for (long v = 0; v < count; ++v) {
        const pid_t pid = XResGetClientPid(&values[v]);
        if (pid <= 0) continue;
        for (std::size_t i = 0; i < windows.size(); ++i) {
          if ((windows[i] & ~mask) == (values[v].spec.client & ~mask)) out[i] = pid;
        }
      }
      XResClientIdsDestroy(count, values);
    }
  }
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto net_wm_pid = static_cast<xcb_atom_t>(c.atom("_NET_WM_PID"));
  std::vector<std::pair<std::size_t, xcb_get_property_cookie_t>> asked;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (out[i]) continue;
    asked.emplace_back(
        i, xcb_get_property(x, 0, static_cast<xcb_window_t>(windows[i]), net_wm_pid, XCB_ATOM_CARDINAL, 0, 1));
  }
  for (const auto& [i, cookie] : asked) {
    const auto p = reply_of<xcb_get_property_reply_t>(x, cookie, xcb_get_property_reply);
    if (!p || p->type != XCB_ATOM_CARDINAL || p->format != 32 || xcb_get_property_value_length(p.get()) < 4) continue;
    const std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(p.get()));
    if (pid > 0 && pid <= 0x7fffffffU) out[i] = static_cast<std::int32_t>(pid);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!out[i]) out[i] = stand_in_owner(c, windows[i]);
  }
  return out;
}

std::int32_t stand_in_owner(Connection& c, ::Window window) {
  ::Window named = window;
  if (const auto leader = long_property(c, window, c.atom("WM_CLIENT_LEADER"), XA_WINDOW);
      leader && !leader->empty() && (*leader)[0] != None) {
    named = (*leader)[0];
  }
  // The client's resource base, which every id it made shares. X ids have 29 bits: the
  // negation fits, and no process id is negative.
  const XID base = named & ~c.display()->resource_mask;
  return -static_cast<std::int32_t>(base & 0x1fffffffU);
}

namespace {

// What tells which of a client's windows belong to which.
struct Kin {
  ::Window window = None;
  XID base = 0;  // the client that made it
  bool listed = false;
  bool popup = false;  // override-redirect: a menu, a popup, a tooltip
  bool viewable = false;
  Rect frame;
  bool has_transient_for = false;
  ::Window transient_for = None;
  ::Window group = None;
};

// A window's WM_TRANSIENT_FOR and WM_HINTS' window group, asked with others at once.
struct KinshipAsk {
  xcb_get_property_cookie_t transient_for;
  xcb_get_property_cookie_t hints;
};

KinshipAsk ask_kinship(xcb_connection_t* x, ::Window window) {
  const auto id = static_cast<xcb_window_t>(window);
  const auto hints = static_cast<xcb_atom_t>(XA_WM_HINTS);
  return KinshipAsk{xcb_get_property(x, 0, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
                    xcb_get_property(x, 0, id, hints, hints, 0, 9)};
}

void take_kinship(xcb_connection_t* x, const KinshipAsk& asked, Kin& k) {
  constexpr std::uint32_t kWindowGroupHint = 1U << 6;
  const auto t = reply_of<xcb_get_property_reply_t>(x, asked.transient_for, xcb_get_property_reply);
  const auto h = reply_of<xcb_get_property_reply_t>(x, asked.hints, xcb_get_property_reply);
  if (t && t->type == XCB_ATOM_WINDOW && t->format == 32 && xcb_get_property_value_length(t.get()) >= 4) {
    k.has_transient_for = true;
    k.transient_for = *static_cast<const std::uint32_t*>(xcb_get_property_value(t.get()));
  }
  if (h && h->format == 32 && xcb_get_property_value_length(h.get()) >= 36) {
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(h.get()));
    if ((v[0] & kWindowGroupHint) != 0) k.group = v[8];
  }
}

bool touches(const Rect& a, const Rect& b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

}  // namespace

std::vector<std::vector<ChildWindow>> child_windows(Connection& c, const std::vector<::Window>& listed,
                                                    const std::vector<std::optional<WindowState>>& states) {
  std::vector<std::vector<ChildWindow>> out(listed.size());
  const XID mask = c.display()->resource_mask;
  std::vector<Kin> kin;
  std::unordered_map<::Window, std::size_t> listed_at;  // window → its place in `listed`
  std::set<XID> bases;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& s = states[i];
    if (!s || !s->input_output) continue;
    listed_at.emplace(listed[i], i);
    bases.insert(listed[i] & ~mask);
    kin.push_back(Kin{listed[i], listed[i] & ~mask, true, s->override_redirect, s->viewable, s->frame});
  }
  // The listed clients' own top-level windows that no manager manages: their menus and popups.
  // A manager's frames are its own client's, so they never count.
  std::vector<::Window> candidates;
  for (const auto w : children_of(c, c.root())) {
    if (!listed_at.contains(w) && bases.contains(w & ~mask)) candidates.push_back(w);
  }
  // The candidates' states and everyone's kinship in one round trip: a candidate's kinship is
  // asked before its state tells whether it counts.
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto candidate_states = ask_states(c, candidates);
  std::vector<KinshipAsk> kinship;
  kinship.reserve(kin.size() + candidates.size());
  for (const auto& k : kin) kinship.push_back(ask_kinship(x, k.window));
  for (const auto w : candidates) kinship.push_back(ask_kinship(x, w));
  const std::size_t listed_kin = kin.size();
  for (std::size_t i = 0; i < listed_kin; ++i) take_kinship(x, kinship[i], kin[i]);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto s = take_state(x, candidate_states[i]);
    Kin k{candidates[i], candidates[i] & ~mask, false, true, true, s ? s->frame : Rect{}};
    take_kinship(x, kinship[listed_kin + i], k);
    if (!s || !s->input_output || !s->override_redirect || !s->viewable) continue;
    kin.push_back(k);
  }
  std::unordered_map<::Window, std::size_t> kin_at;
  for (std::size_t i = 0; i < kin.size(); ++i) kin_at.emplace(kin[i].window, i);

  std::vector<std::set<std::size_t>> taken(listed.size());  // kin already counted for each
  const auto add = [&](const Kin& owner, std::size_t child) {
    const auto at = listed_at.find(owner.window);
    if (at == listed_at.end() || owner.window == kin[child].window) return;
    if (taken[at->second].insert(child).second) out[at->second].push_back({kin[child].window, kin[child].frame});
  };
  // Up each one's chain of WM_TRANSIENT_FOR: it belongs to every window of its client on the
  // way, and one transient for the root, nothing or its group's leader belongs to every
  // window of its group that is no dialog itself.
  for (std::size_t d = 0; d < kin.size(); ++d) {
    if (!kin[d].viewable || !kin[d].has_transient_for) continue;
    const Kin* current = &kin[d];
    for (int step = 0; step < 8 && current->has_transient_for; ++step) {
      const ::Window t = current->transient_for;
      const auto next = kin_at.find(t);
      const bool for_group = t == None || t == c.root() || (current->group != None && t == current->group);
      if (for_group) {
        if (current->group == None) break;
        for (const auto& n : kin) {
          if (n.listed && !n.popup && !n.has_transient_for && n.base == kin[d].base && n.group == current->group) {
            add(n, d);
          }
        }
        break;
      }
      if (next == kin_at.end() || kin[next->second].base != kin[d].base) break;
      current = &kin[next->second];
      add(*current, d);
    }
  }
  // A popup that names no window it belongs to is taken to belong where it opened: touching the
  // window or what is already open over it.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto self = kin_at.find(listed[i]);
    if (self == kin_at.end()) continue;
    const Kin& owner = kin[self->second];
    if (owner.popup) continue;
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t p = 0; p < kin.size(); ++p) {
        const Kin& popup = kin[p];
        if (!popup.popup || !popup.viewable || popup.has_transient_for || popup.base != owner.base) continue;
        if (taken[i].contains(p) || popup.window == owner.window) continue;
        const bool near = touches(popup.frame, owner.frame) ||
                          std::any_of(out[i].begin(), out[i].end(),
                                      [&](const ChildWindow& w) { return touches(popup.frame, w.frame); });
        if (!near) continue;
        add(owner, p);
        grew = true;
      }
    }
  }
  return out;
}

::Window toplevel_of(Connection& c, ::Window window) {
  ::Window current = window;
  for (int guard = 0; guard < 64; ++guard) {
    ::Window root = None;
    ::Window parent = None;
    ::Window* raw = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c.display(), current, &root, &parent, &raw, &count) == 0) break;
    XPtr<::Window> kids(raw);
    if (parent == None || parent == root) break;
    current = parent;
  }
  return current;
}

bool is_popup(Connection& c, ::Window window) {
  xcb_connection_t* x = XGetXCBConnection(c.display());
  const auto [a, state] = take(
      x,
      ask_attributes(x, {window}, static_cast<xcb_atom_t>(c.atom("WM_STATE")), XCB_GET_PROPERTY_TYPE_ANY, 0).front());
  return a && a->override_redirect != 0 && !has_value(state);
}

::Window toplevel_client(Connection& c, ::Window window) { return clients_of(c, {toplevel_of(c, window)}).front(); }

std::optional<::Window> client_window_at(Connection& c, double x, double y, bool skip_popups) {
  xcb_connection_t* xc = XGetXCBConnection(c.display());
  const auto tops = children_of(c, c.root());  // bottom to top
  // Every top-level window's place, and whether it is a client itself, in one round trip.
  const auto asked =
      ask_attributes(xc, tops, static_cast<xcb_atom_t>(c.atom("WM_STATE")), XCB_GET_PROPERTY_TYPE_ANY, 0);
  std::vector<xcb_get_geometry_cookie_t> placed;
  placed.reserve(tops.size());
  for (const auto w : tops) placed.push_back(xcb_get_geometry(xc, static_cast<xcb_window_t>(w)));
  std::vector<Attributes> answers;
  std::vector<XcbPtr<xcb_get_geometry_reply_t>> places;
  answers.reserve(tops.size());
  places.reserve(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i) {
    answers.push_back(take(xc, asked[i]));
    places.push_back(reply_of<xcb_get_geometry_reply_t>(xc, placed[i], xcb_get_geometry_reply));
  }
  for (std::size_t i = tops.size(); i-- > 0;) {
    const auto& a = answers[i].attributes;
    const auto& g = places[i];
    if (!a || !g) continue;
    if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    const double outer_w = g->width + 2.0 * g->border_width;
    const double outer_h = g->height + 2.0 * g->border_width;
    if (x < g->x || x >= g->x + outer_w || y < g->y || y >= g->y + outer_h) continue;
    const bool own_client = has_value(answers[i].property);
    const ::Window client = own_client ? tops[i] : clients_of(c, {tops[i]}).front();
    if (skip_popups && client == tops[i] && a->override_redirect != 0 && !own_client) continue;
    // The point may be on the window manager's decorations, which are the client's, but not on
    // a client-side shadow.
    if (const auto visible = window_state(c, client); visible && visible->shadowed) {
      const Rect& f = visible->frame;
      if (x < f.x || x >= f.x + f.width || y < f.y || y >= f.y + f.height) continue;
    }
    return client;
  }
  return std::nullopt;
}

std::vector<::Window> toplevel_windows(Connection& c) { return children_of(c, c.root()); }

std::vector<DisplayInfo> displays(Connection& c) {
  std::vector<DisplayInfo> out;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  const bool randr = XRRQueryExtension(c.display(), &event_base, &error_base) != 0 &&
                     XRRQueryVersion(c.display(), &major, &minor) != 0;
  if (randr && (major > 1 || minor >= 5)) {
    // A monitor is what the user sees as one screen: one of several on a tiled output, two
    // outputs joined into one, or an area set with xrandr --setmonitor. Its name atom names it.
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(c.display(), c.root(), True, &count)) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.width <= 0 || m.height <= 0) continue;
        DisplayInfo d;
        d.display_id = static_cast<std::uint32_t>(m.name);
        d.frame = Rect{static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                       static_cast<double>(m.height)};
        d.width = static_cast<std::uint32_t>(m.width);
        d.height = static_cast<std::uint32_t>(m.height);
        out.push_back(d);
      }
      XRRFreeMonitors(monitors);
    }
  }
  if (out.empty() && randr && (major > 1 || minor >= 3)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(c.display(), c.root())) {
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(c.display(), res, res->crtcs[i]);
        if (crtc == nullptr) continue;
        if (crtc->mode != None && crtc->noutput > 0 && crtc->width > 0 && crtc->height > 0) {
          DisplayInfo d;
          d.display_id = static_cast<std::uint32_t>(res->crtcs[i]);
          d.frame = Rect{static_cast<double>(crtc->x), static_cast<double>(crtc->y), static_cast<double>(crtc->width),
                         static_cast<double>(crtc->height)};
          d.width = crtc->width;
          d.height = crtc->height;
          out.push_back(d);
        }
        XRRFreeCrtcInfo(crtc);
      }
      XRRFreeScreenResources(res);
    }
  }
  if (out.empty()) {
    // No usable RandR: the screen is one display, named by its root window.
    Screen* screen = DefaultScreenOfDisplay(c.display());
    DisplayInfo d;
    d.display_id = static_cast<std::uint32_t>(c.root());
    d.width = static_cast<std::uint32_t>(WidthOfScreen(screen));
    d.height = static_cast<std::uint32_t>(HeightOfScreen(screen));
    d.frame = Rect{0, 0, static_cast<double>(d.width), static_cast<double>(d.height)};
    out.push_back(d);
  }
  return out;
}

}  // namespace capture_macos::x11
