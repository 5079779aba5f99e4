/*
 * Implements X11 screen and window capture on top of the COMPOSITE, MIT-SHM and, when present,
 * RandR extensions. CaptureDisplay::open connects and rejects servers that lack COMPOSITE 0.2 or
 * cannot share memory with this process. Window and display filters each hold a count on the
 * CaptureDisplay: window filters hold a composite redirection in `redirects_`, display filters
 * hold `display_filters_`, and destroying a filter gives its hold back. screenshot() checks the
 * filter and takes the lock, then calls grab_display, grab_window or grab_with_children. Most of
 * these paths end in grab(), which reads pixels into a shared memory segment and scales them with
 * fit_rgba. Methods whose names end in `_locked` expect the caller to already hold `mutex_`.
 */
#include "capture_display.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "capture_macos/error.hpp"
#include "capture_macos/timeouts.hpp"
#include "pixels.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>

namespace capture_macos::x11 {
namespace {

// Error texts shared by several paths, so a caller sees the same message whether the target
// vanished before the capture or during it.
constexpr const char* kWindowClosed = "selected window is closed";
constexpr const char* kDisplayGone = "selected display is no longer connected";

// True once the steady clock has reached the deadline. It is checked between batches of round
// trips, so a slow server yields a timeout error instead of a late answer.
bool passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Ties a window or display id to the CaptureDisplay that made it. The shared_ptr keeps that
// display alive for as long as the filter exists.
class X11ContentFilter final : public ContentFilter {
 public:
  enum class Kind : std::uint8_t { Window, Display };

  X11ContentFilter(std::shared_ptr<CaptureDisplay> display, Kind kind, std::uint32_t id, Rect rect)
      : display_(std::move(display)), kind_(kind), id_(id), rect_(rect) {}
  // Gives back exactly the hold its creator took: one redirection count for a window, or one
  // display filter count for a display. Both release methods take the display's lock themselves.
  ~X11ContentFilter() override {
    if (kind_ == Kind::Window) {
      display_->release_redirect(id_);
    } else {
      display_->release_display_filter();
    }
  }
  X11ContentFilter(const X11ContentFilter&) = delete;
  X11ContentFilter& operator=(const X11ContentFilter&) = delete;

  [[nodiscard]] Rect content_rect() const override { return rect_; }
  // X11 draws one pixel per point.
  [[nodiscard]] float point_pixel_scale() const override { return 1.0F; }

  // Compared against `this` in screenshot(), so a filter made by another CaptureDisplay is
  // refused.
  [[nodiscard]] const CaptureDisplay* display() const { return display_.get(); }
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<CaptureDisplay> display_;
  Kind kind_;
  std::uint32_t id_;
  Rect rect_;
};

// The shift of an 8-bit channel mask, or nothing for any other mask.
std::optional<unsigned> byte_shift(unsigned long mask) {
  // Example: 0x00ff0000 has 16 trailing zeros and shifts down to 0xff, giving 16. A 16-bit red
  // mask 0xf800 shifts down to 0x1f, which gives nothing. Shifts above 24 are refused so the byte
  // stays within 32 bits.
  if (mask == 0) return std::nullopt;
  const auto shift = static_cast<unsigned>(std::countr_zero(mask));
  if ((mask >> shift) != 0xffUL || shift > 24) return std::nullopt;
  return shift;
}

// Scales a channel of any width to 0–255. A wider channel keeps its top 8 bits: a 10-bit 1023
// becomes 1023 >> 2 = 255. A narrower one is scaled with rounding: a 5-bit 16 becomes
// (16*255+15)/31 = 132, and 31 becomes 255. A zero mask yields 0.
std::uint32_t channel_to_8_bits(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const auto shift = static_cast<unsigned>(std::countr_zero(mask));
  const auto bits = static_cast<unsigned>(std::popcount(mask));
  const auto v = static_cast<std::uint32_t>((pixel & mask) >> shift);
  if (bits >= 8) return v >> (bits - 8);
  const std::uint32_t max = (1U << bits) - 1;
  return (v * 255 + max / 2) / max;
}

}  // namespace

// Connects, then refuses a server that lacks a required extension. The connection's error text is
// passed through unchanged.
base::Result<std::shared_ptr<CaptureDisplay>, std::string> CaptureDisplay::open(const std::string& display_name) {
  auto connection = Connection::open(display_name);
  if (!connection) return base::fail(std::move(connection.error()));
  // Owned by a shared_ptr from the start, because window_filter and display_filter call
  // shared_from_this.
  std::shared_ptr<CaptureDisplay> display(new CaptureDisplay(std::move(*connection)));
  if (auto usable = display->check_extensions(); !usable) return base::fail(std::move(usable.error()));
  return display;
}

// The pixels as the server wrote them into the window's own segment, or, for a composed or
// converted picture, RGBA kept here: kept without a copy of its own, as every capture makes one.
struct CaptureDisplay::LastFrame {
  Segment segment;
  SourceImage source;  // no data until a capture of the window succeeded
  // Owns the pixels `source` points at whenever they do not lie in `segment`. It is empty while
  // `source` points into the segment.
  std::vector<std::uint8_t> rgba;
};

CaptureDisplay::CaptureDisplay(std::unique_ptr<Connection> connection)
    : c_(std::move(connection)), display_name_(c_->name()) {}

// Detaches every window's segment and the shared display segment while the connection in `c_` is
// still open.
CaptureDisplay::~CaptureDisplay() {
  for (auto& [window, last] : last_frames_) drop_segment(last->segment);
  drop_segment(segment_);
}

base::Result<void, std::string> CaptureDisplay::check_extensions() {
  Display* d = c_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Any major version of 1 or more passes. Version 0.x passes only from minor 2 up.
  if (XCompositeQueryExtension(d, &event_base, &error_base) == 0 || XCompositeQueryVersion(d, &major, &minor) == 0 ||
      (major == 0 && minor < 2)) {
    return base::fail("X display " + display_name_ + " lacks the COMPOSITE extension 0.2");
  }
  if (XShmQueryExtension(d) == 0) {
    return base::fail("X display " + display_name_ + " lacks the MIT-SHM extension");
  }
  // A display on another machine lists MIT-SHM too, but cannot reach our memory.
  if (auto attached = ensure_segment(segment_, 1 << 20); !attached) {
    return base::fail("X display " + display_name_ + " cannot share memory with this process");
  }
  // RECORD is optional: only its presence is stored. The variables of the COMPOSITE query are
  // reused.
  record_ = XRecordQueryVersion(d, &major, &minor) != 0;
  int randr_error_base = 0;
  if (XRRQueryExtension(d, &randr_event_base_, &randr_error_base) == 0) {
    // A negative base tells displays_locked to query the displays on every call instead of caching
    // them.
    randr_event_base_ = -1;
  } else {
    // These events queue on this connection. They are drained only by displays_locked.
    XRRSelectInput(d, c_->root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor set or removed (RandR 1.5) is told only as a configure event of the root.
    XSelectInput(d, c_->root(), StructureNotifyMask);
  }
  return {};
}

// Reuses an attached segment that is big enough. Otherwise it re-attaches, which discards the old
// contents. Every attach outcome lands in `shared_memory_`, so screen_capture_usable reports the
// latest one without taking the lock.
base::Result<void, std::string> CaptureDisplay::ensure_segment(Segment& segment, std::size_t bytes) {
  if (segment.attached && segment.size >= bytes) return {};
  auto attached = attach_segment(segment, bytes);
  shared_memory_.store(attached.has_value());
  return attached;
}

// Rounds the request up to whole MiB: 1920x1080x4 = 8,294,400 bytes becomes 8,388,608. It creates
// a private 0600 segment, maps it here, then asks the server to attach the same id.
base::Result<void, std::string> CaptureDisplay::attach_segment(Segment& segment, std::size_t bytes) {
  // Dropped first, so any pixels the old segment held are gone after this call, whether or not it
  // succeeds.
  drop_segment(segment);
  constexpr std::size_t kStep = std::size_t{1} << 20;
  const std::size_t size = (bytes + kStep - 1) / kStep * kStep;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return base::fail(std::string("shared memory for the screenshot is unavailable"));
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
    shmctl(id, IPC_RMID, nullptr);
    return base::fail(std::string("shared memory for the screenshot is unavailable"));
  }
  segment.info = XShmSegmentInfo{};
  segment.info.shmid = id;
  segment.info.shmaddr = static_cast<char*>(address);
  segment.info.readOnly = False;
  // Cleared so the check below sees only errors caused by the attach.
  c_->clear_errors();
  const bool sent = XShmAttach(c_->display(), &segment.info) != 0;
  // XShmAttach only queues the request. Whether the server accepted it is known only from the
  // error check that follows.
  const bool ok = sent && c_->sync_errors() == Success;
  // Marked for removal now, so the segment goes with the last user even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!ok) {
    // The id is already marked for removal, so unmapping it here frees it.
    shmdt(address);
    segment.info = XShmSegmentInfo{};
    return base::fail(std::string("the X server cannot attach the screenshot memory"));
  }
  // The rounded size is stored, so later requests up to that many bytes reuse the segment.
  segment.size = size;
  segment.attached = true;
  return {};
}

// Does nothing for an unattached segment. The server detaches before this process unmaps, and the
// Segment is then reset to its defaults.
void CaptureDisplay::drop_segment(Segment& segment) {
  if (!segment.attached) return;
  c_->clear_errors();
  XShmDetach(c_->display(), &segment.info);
  c_->sync_errors();
  shmdt(segment.info.shmaddr);
  segment = Segment{};
}

// Lists displays and client windows within the deadline, under a lock taken with the same
// deadline. `states` runs parallel to `listed`. `alive`, `infos` and `pids` run parallel to each
// other.
base::Result<ShareableContent, std::string> CaptureDisplay::shareable_content(Deadline deadline) {
  const auto timed_out = [] { return base::fail(std::string(kShareableContentTimedOut)); };
  const std::unique_lock lock(mutex_, deadline);
  // A lock not won by the deadline, or a server that does not answer by then, both give the
  // timeout error.
  if (!lock.owns_lock() || !c_->answers_by(deadline)) return timed_out();
  ShareableContent content;
  content.displays = displays_locked();
  const auto listed = clients_.list(*c_, deadline);
  // Checked again after each batch of round trips, since listing may use up the time.
  if (passed(deadline)) return timed_out();
  const auto states = window_states(*c_, listed);
  std::vector<::Window> alive;
  std::vector<WindowInfo> infos;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& state = states[i];
    // Windows without a state (closed meanwhile) and InputOnly windows are left out.
    if (!state || !state->input_output) continue;
    alive.push_back(listed[i]);
    infos.push_back(WindowInfo{static_cast<std::uint32_t>(listed[i]), state->frame, std::nullopt});
  }
  if (passed(deadline)) return timed_out();
  const auto pids = window_pids(*c_, alive);
  // `pids` follows `alive`, which is in the same order as `infos`.
  for (std::size_t i = 0; i < infos.size(); ++i) infos[i].owner_pid = pids[i];
  content.windows = std::move(infos);
  // Gets every listed window, kept or not. Children of dropped windows simply find no entry to
  // join.
  add_child_frames(content, listed, states);
  return content;
}

// Maps each client window with children to its child list, then appends the child frames to the
// matching reported windows. The map holds pointers into `children`, which lives until this method
// returns.
void CaptureDisplay::add_child_frames(ShareableContent& content, const std::vector<::Window>& listed,
                                      const std::vector<std::optional<WindowState>>& states) {
  const auto children = child_windows(*c_, listed, states);
  std::map<std::uint32_t, const std::vector<ChildWindow>*> of;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!children[i].empty()) of[static_cast<std::uint32_t>(listed[i])] = &children[i];
  }
  if (of.empty()) return;
  for (auto& w : content.windows) {
    const auto found = of.find(w.window_id);
    if (found == of.end()) continue;
    for (const auto& child : *found->second) w.child_frames.push_back(child.frame);
  }
}

// Re-lists the client windows with its own shareable-content timeout. A window that is not a
// listed client has no children. It takes no lock; its caller, grab_window, runs under the lock.
std::vector<ChildWindow> CaptureDisplay::children_of_window(::Window window) {
  const auto listed = client_windows(*c_, timeouts::deadline_in(timeouts::kShareableContent));
  if (std::find(listed.begin(), listed.end(), window) == listed.end()) return {};
  auto children = child_windows(*c_, listed, window_states(*c_, listed));
  // `children` runs parallel to `listed`, so the window's index picks its list.
  const auto at = static_cast<std::size_t>(std::find(listed.begin(), listed.end(), window) - listed.begin());
  return std::move(children[at]);
}

// Refuses foreign filters and zero sizes, then captures under the lock. A display is looked up
// again by id, so an unplugged monitor fails with kDisplayGone. Windows go to grab_window.
base::Result<Screenshot, std::string> CaptureDisplay::screenshot(const ContentFilter& filter,
                                                                 const StreamConfiguration& config, Deadline deadline) {
  const auto* ours = dynamic_cast<const X11ContentFilter*>(&filter);
  if (ours == nullptr || ours->display() != this) {
    return base::fail(std::string("the content filter belongs to another capture backend"));
  }
  if (config.width == 0 || config.height == 0) {
    return base::fail(fmt::format("invalid screenshot size {}x{}", config.width, config.height));
  }
  const std::lock_guard lock(mutex_);
  // The lock is waited for without a limit. The deadline is checked only once it is held, and the
  // capture after that is not bounded by it.
  if (passed(deadline)) return base::fail(std::string("screen capture timed out"));

  if (ours->kind() == X11ContentFilter::Kind::Display) {
    for (const auto& d : displays_locked()) {
      if (d.display_id == ours->id()) return grab_display(d, config);
    }
    return base::fail(std::string(kDisplayGone));
  }
  return grab_window(ours->id(), config);
}

// Three cases. A viewable window with children, or with a source_rect, is composed layer by layer.
// An unmapped window repeats its kept picture. Any other window is read from its composite pixmap
// into its own segment, and that picture is kept for later.
base::Result<Screenshot, std::string> CaptureDisplay::grab_window(::Window window, const StreamConfiguration& config) {
  const auto state = window_state(*c_, window);
  if (!state) return base::fail(std::string(kWindowClosed));
  if (state->viewable) {
    // Its dialogs and menus drawn over it, where they are part of what was asked for.
    auto children = children_of_window(window);
    if (!children.empty() || config.source_rect) {
      auto shot = grab_with_children(window, *state, children, config);
      // A failed composition is re-checked, so a window closed meanwhile reports kWindowClosed
      // instead of a read error.
      if (!shot && !window_state(*c_, window)) return base::fail(std::string(kWindowClosed));
      return shot;
    }
  } else {
    // X keeps no pixels of an unmapped window: its last picture stands in, as the recording
    // goes on until it is back.
    const auto last = last_frames_.find(window);
    // `source.data` stays null until a capture of this window has kept pixels.
    if (last == last_frames_.end() || last->second->source.data == nullptr) {
      return base::fail(std::string("the selected window is not viewable"));
    }
    return Screenshot{config.width, config.height, fit_rgba(last->second->source, config.width, config.height)};
  }
  const auto width = static_cast<std::uint32_t>(state->frame.width);
  const auto height = static_cast<std::uint32_t>(state->frame.height);
  LastFrame& last = last_frame(window);
  // At most 4 bytes a pixel, rows included. Attached before the pixmap is named, so that the
  // attachment's check of errors sees only its own.
  const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
  // Only needed when the segment must grow while the kept picture still points into it, which is
  // what an empty `rgba` means.
  if (last.segment.size < bytes && last.source.data != nullptr && last.rgba.empty()) {
    // Growing the segment frees the pixels the last picture is: kept as RGBA meanwhile.
    last.rgba = fit_rgba(last.source, last.source.width, last.source.height);
    last.source = SourceImage{last.rgba.data(), static_cast<std::size_t>(last.source.width) * 4, last.source.width,
                              last.source.height, PixelFormat{0, 8, 16}};
  }
  // May re-attach, which moves `segment.info.shmaddr`.
  if (auto ready = ensure_segment(last.segment, bytes); !ready) return base::fail(std::move(ready.error()));
  c_->clear_errors();
  // The pixmap name is taken for this read only and freed right after. The errors are synced once
  // for both steps.
  const Pixmap pixmap = XCompositeNameWindowPixmap(c_->display(), window);
  // `&last` makes grab keep this picture, for the times the window is unmapped.
  auto shot = grab(last.segment, pixmap, state->visual, state->depth, state->pixmap_x, state->pixmap_y, width, height,
                   config, {}, &last);
  XFreePixmap(c_->display(), pixmap);
  c_->sync_errors();
  // A result carrying pixels is returned as it is. A failure, or a result without pixels, is
  // checked against a closed window first.
  if (shot && shot->rgba) return shot;
  // Closed between the look and the capture.
  if (!window_state(*c_, window)) return base::fail(std::string(kWindowClosed));
  return shot;
}

namespace {

// Half-open rectangle in root coordinates: x1 and y1 are excluded. It is empty when its width or
// height is zero or less.
struct Box {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  [[nodiscard]] bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// May yield an inverted box, which empty() catches. {0,0,10,10} with {5,5,20,20} gives
// {5,5,10,10}. Disjoint boxes give x1 < x0.
Box intersect(const Box& a, const Box& b) {
  return Box{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

struct Channels {
  unsigned long red = 0;
  unsigned long green = 0;
  unsigned long blue = 0;
  unsigned long alpha = 0;  // premultiplied, in windows of 32 bits' depth
};

// At depth 32 the alpha mask is whatever bits the colours leave free. With masks 0xff0000, 0xff00
// and 0xff that is 0xff000000. Other depths get no alpha.
Channels channels_of(const Visual* visual, int depth) {
  Channels c{visual->red_mask, visual->green_mask, visual->blue_mask, 0};
  if (depth == 32) c.alpha = 0xffffffffUL & ~(c.red | c.green | c.blue);
  return c;
}

// The inverse of channel_to_8_bits. For the 5-bit mask 0xf800, 255 becomes (255*31+127)/255 = 31,
// giving 0xf800, and 128 becomes 16, giving 0x8000. An 8-bit mask keeps the value unchanged.
unsigned long place_channel(std::uint32_t value8, unsigned long mask) {
  if (mask == 0) return 0;
  const auto shift = static_cast<unsigned>(std::countr_zero(mask));
  const auto bits = static_cast<unsigned>(std::popcount(mask));
  const std::uint32_t max = (1U << bits) - 1;
  return (static_cast<unsigned long>((value8 * max + 127) / 255) << shift) & mask;
}

struct TopLevel {
  ::Window window = None;
  // Includes the border on both sides, so it matches the extent of the window's composite pixmap.
  Box outer;
  Visual* visual = nullptr;
  int depth = 0;
  // Set for top-levels that own_tops marks as this process's.
  bool own = false;
};

}  // namespace

// Reads the display's area of the root. Where this process's own top-levels cover that area, the
// patch repaints those parts from the other windows' pixmaps before conversion.
base::Result<Screenshot, std::string> CaptureDisplay::grab_display(const DisplayInfo& display,
                                                                   const StreamConfiguration& config) {
  Display* dpy = c_->display();
  const Box area{static_cast<int>(display.frame.x), static_cast<int>(display.frame.y),
                 static_cast<int>(display.frame.x) + static_cast<int>(display.width),
                 static_cast<int>(display.frame.y) + static_cast<int>(display.height)};

  // Our own windows are left out of the display, as the recorder is not what is recorded: the
  // top-levels whose client is this process.
  const auto tops = toplevel_windows(*c_);
  // `asked` holds the top-levels first, then the _NET_CLIENT_LIST clients. `pids` follows that
  // order, so an index below `tops.size()` is a top-level itself, and any later index is a client
  // mapped to its top-level.
  std::vector<::Window> asked = tops;
  const auto clients = [&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    std::vector<::Window> out;
    if (XGetWindowProperty(dpy, c_->root(), c_->atom("_NET_CLIENT_LIST"), 0, 1 << 16, False, XA_WINDOW, &type, &format,
                           &count, &remaining, &raw) == Success &&
        raw != nullptr) {
      if (type == XA_WINDOW && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(raw);
        out.assign(items, items + count);
      }
      XFree(raw);
    }
    return out;
  }();
  asked.insert(asked.end(), clients.begin(), clients.end());
  const auto pids = window_pids(*c_, asked);
  const auto self = static_cast<std::int32_t>(::getpid());
  std::set<::Window> own_tops;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!pids[i] || *pids[i] != self) continue;
    own_tops.insert(i < tops.size() ? tops[i] : toplevel_of(*c_, asked[i]));
  }

  std::vector<TopLevel> levels;
  bool any_own = false;
  // Window attributes are fetched only when this process owns some top-level.
  if (!own_tops.empty()) {
    for (const auto w : tops) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, w, &a) == 0) continue;
      if (a.map_state != IsViewable || a.c_class != InputOutput) continue;
      // Example: at (100,50), 300x200 with border 1, the box is {100,50,402,252}.
      TopLevel t{w, Box{a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width}, a.visual,
                 a.depth, own_tops.contains(w)};
      // Only an own window that overlaps this display needs a patch.
      if (t.own && !intersect(t.outer, area).empty()) any_own = true;
      levels.push_back(t);
    }
  }
  const Visual* root_visual = DefaultVisual(dpy, DefaultScreen(dpy));
  const int root_depth = DefaultDepth(dpy, DefaultScreen(dpy));
  // Nothing of ours is on this display, so a plain read of the root is enough.
  if (!any_own) {
    return grab(segment_, c_->root(), DefaultVisual(dpy, DefaultScreen(dpy)), root_depth, area.x0, area.y0,
                display.width, display.height, config);
  }

  // Runs on the read image in the root's pixel format. Image coordinates are root coordinates
  // minus the area's origin.
  const auto patch = [&](XImage& image) {
    const Channels out = channels_of(root_visual, root_depth);
    for (const auto& hole_top : levels) {
      if (!hole_top.own) continue;
      const Box hole = intersect(hole_top.outer, area);
      if (hole.empty()) continue;
      // What the screen would show there without us: the bare root, then every other window
      // from the bottom up, read from its own pixmap.
      for (int y = hole.y0; y < hole.y1; ++y) {
        for (int x = hole.x0; x < hole.x1; ++x) XPutPixel(&image, x - area.x0, y - area.y0, 0);
      }
      for (const auto& t : levels) {
        if (t.own) continue;
        const Box part = intersect(t.outer, hole);
        if (part.empty()) continue;
        // The first time a window is used beneath our own, a redirection is held and the window is
        // recorded in `beneath_`. Those holds are given back when the last display filter goes.
        // Windows already redirected take no extra hold.
        if (!beneath_.contains(t.window) && redirects_.find(t.window) == redirects_.end()) {
          hold_redirect_locked(t.window);
          beneath_.insert(t.window);
        }
        c_->clear_errors();
        const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, t.window);
        // The pixmap's origin is the window's outer top-left corner, so the offsets are taken from
        // `outer`.
        XImage* piece =
            XGetImage(dpy, pixmap, part.x0 - t.outer.x0, part.y0 - t.outer.y0, static_cast<unsigned>(part.x1 - part.x0),
                      static_cast<unsigned>(part.y1 - part.y0), AllPlanes, ZPixmap);
        XFreePixmap(dpy, pixmap);
        c_->sync_errors();
        if (piece == nullptr) continue;  // gone meanwhile
        const Channels in = channels_of(t.visual, t.depth);
        for (int y = part.y0; y < part.y1; ++y) {
          for (int x = part.x0; x < part.x1; ++x) {
            const unsigned long p = XGetPixel(piece, x - part.x0, y - part.y0);
            std::uint32_t r = channel_to_8_bits(p, in.red);
            std::uint32_t g = channel_to_8_bits(p, in.green);
            std::uint32_t b = channel_to_8_bits(p, in.blue);
            // Premultiplied blend: the window's colour plus the colour below times (255-a)/255.
            // Example: a = 128, r = 100 and red below 200 give 100 + 200*127/255 = 199.
            if (in.alpha != 0) {
              const std::uint32_t a = channel_to_8_bits(p, in.alpha);
              // A fully transparent pixel leaves what is already there.
              if (a == 0) continue;
              if (a < 255) {
                const unsigned long below = XGetPixel(&image, x - area.x0, y - area.y0);
                r = std::min(255U, r + channel_to_8_bits(below, out.red) * (255 - a) / 255);
                g = std::min(255U, g + channel_to_8_bits(below, out.green) * (255 - a) / 255);
                b = std::min(255U, b + channel_to_8_bits(below, out.blue) * (255 - a) / 255);
              }
            }
            // Written back in the root's masks only: no alpha bits are set.
            XPutPixel(&image, x - area.x0, y - area.y0,
                      place_channel(r, out.red) | place_channel(g, out.green) | place_channel(b, out.blue));
          }
        }
        XDestroyImage(piece);
      }
    }
  };
  return grab(segment_, c_->root(), DefaultVisual(dpy, DefaultScreen(dpy)), root_depth, area.x0, area.y0, display.width,
              display.height, config, patch);
}

namespace {

// Rounds each edge, not the size. Example: x 10.4 with width 20.3 gives x0 10 and x1 lround(30.7)
// = 31, so 21 pixels.
Box box_of(const Rect& r) {
  return Box{static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
             static_cast<int>(std::lround(r.x + r.width)), static_cast<int>(std::lround(r.y + r.height))};
}

// Blends `piece` (what a window shows at `part`, root coordinates) over `rgba`, the picture of
// `area`: a window of 32 bits' depth over what lies below it by its premultiplied alpha.
void blend_over(std::vector<std::uint8_t>& rgba, const Box& area, XImage& piece, const Box& part, const Channels& in) {
  // `rgba` is packed with no row padding, so its stride is `width` pixels of 4 bytes.
  const auto width = static_cast<std::size_t>(area.x1 - area.x0);
  const auto r = byte_shift(in.red);
  const auto g = byte_shift(in.green);
  const auto b = byte_shift(in.blue);
  // A window without alpha counts as shift 0, so it can still take the direct path. Its alpha is
  // never read there.
  const auto a = in.alpha == 0 ? std::optional<unsigned>(0) : byte_shift(in.alpha);
  // The direct path reads a uint32 straight from the data. That works only at 32 bits per pixel,
  // with byte-aligned masks and the host's byte order.
  const bool direct = piece.bits_per_pixel == 32 && r && g && b && a &&
                      (piece.byte_order == LSBFirst) == (std::endian::native == std::endian::little);
  for (int y = part.y0; y < part.y1; ++y) {
    std::uint8_t* row = rgba.data() + (static_cast<std::size_t>(y - area.y0) * width) * 4;
    const auto* source = reinterpret_cast<const std::uint8_t*>(piece.data) +
                         static_cast<std::size_t>(y - part.y0) * static_cast<std::size_t>(piece.bytes_per_line);
    for (int x = part.x0; x < part.x1; ++x) {
      std::uint32_t pr = 0;
      std::uint32_t pg = 0;
      std::uint32_t pb = 0;
      std::uint32_t pa = 255;
      if (direct) {
        std::uint32_t p = 0;
        std::memcpy(&p, source + static_cast<std::size_t>(x - part.x0) * 4, 4);
        pr = (p >> *r) & 0xff;
        pg = (p >> *g) & 0xff;
        pb = (p >> *b) & 0xff;
        if (in.alpha != 0) pa = (p >> *a) & 0xff;
      } else {
        const unsigned long p = XGetPixel(&piece, x - part.x0, y - part.y0);
        pr = channel_to_8_bits(p, in.red);
        pg = channel_to_8_bits(p, in.green);
        pb = channel_to_8_bits(p, in.blue);
        if (in.alpha != 0) pa = channel_to_8_bits(p, in.alpha);
      }
      std::uint8_t* out = row + static_cast<std::size_t>(x - area.x0) * 4;
      // The same premultiplied blend as in grab_display, here against the RGBA bytes already
      // written. Every pixel written ends fully opaque.
      if (pa == 0) continue;
      if (pa < 255) {
        pr = std::min(255U, pr + out[0] * (255 - pa) / 255);
        pg = std::min(255U, pg + out[1] * (255 - pa) / 255);
        pb = std::min(255U, pb + out[2] * (255 - pa) / 255);
      }
      out[0] = static_cast<std::uint8_t>(pr);
      out[1] = static_cast<std::uint8_t>(pg);
      out[2] = static_cast<std::uint8_t>(pb);
      out[3] = 255;
    }
  }
}

}  // namespace

// The window as its user sees it: with its own dialogs and menus over it in their stacking
// order, each from its own pixmap, so that no other application's window shows, on black where
// none of them is.
base::Result<Screenshot, std::string> CaptureDisplay::grab_with_children(::Window window, const WindowState& state,
                                                                         const std::vector<ChildWindow>& children,
                                                                         const StreamConfiguration& config) {
  // Composes the window and its viewable children in the stacking order of their top-levels. Each
  // child's redirection is held for as long as the parent's. Layers are blended bottom-up over
  // opaque black. The result is kept as the window's last picture.
  Display* dpy = c_->display();
  const Rect& own = state.frame;
  // A source_rect is relative to the window. Example: a frame at (100,200) with source_rect
  // (10,20,50,40) gives root rect (110,220,50,40).
  const Rect wanted = config.source_rect ? Rect{own.x + config.source_rect->x, own.y + config.source_rect->y,
                                                config.source_rect->width, config.source_rect->height}
                                         : own;
  const Box area = box_of(wanted);
  if (area.empty()) return base::fail(std::string("the X server could not read the screen image"));

  struct Layer {
    ::Window window = None;
    WindowState state;
    std::size_t order = 0;
  };
  // The window comes first. The stable sort keeps it below any child that shares its top-level's
  // position.
  std::vector<Layer> layers{Layer{window, state, 0}};
  for (const auto& child : children) {
    auto s = window_state(*c_, child.window);
    if (!s || !s->viewable) continue;  // closed meanwhile
    // Held while the recording lasts, so that what covers it never shows in its pixmap.
    if (child_redirects_[window].insert(child.window).second) hold_redirect_locked(child.window);
    layers.push_back(Layer{child.window, *s, 0});
  }
  const auto tops = toplevel_windows(*c_);
  for (auto& layer : layers) {
    const ::Window top = toplevel_of(*c_, layer.window);
    // A top-level not found among `tops` gets `tops.size()` and sorts last.
    layer.order = static_cast<std::size_t>(std::find(tops.begin(), tops.end(), top) - tops.begin());
  }
  std::stable_sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) { return a.order < b.order; });

  const auto width = static_cast<std::uint32_t>(area.x1 - area.x0);
  const auto height = static_cast<std::uint32_t>(area.y1 - area.y0);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 0);
  // RGB starts at zero with alpha 255: opaque black where no layer draws.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  bool read_own = false;
  for (const auto& layer : layers) {
    const Box frame = box_of(layer.state.frame);
    const Box part = intersect(frame, area);
    // The window itself counts as read even when it lies outside the area or has no visual. A
    // source_rect beyond it therefore gives black, not an error.
    if (part.empty() || layer.state.visual == nullptr) {
      read_own = read_own || layer.window == window;
      continue;
    }
    c_->clear_errors();
    const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, layer.window);
    // `pixmap_x` and `pixmap_y` place the frame inside the pixmap. The part's offset from the
    // frame is added to them.
    XImage* piece = XGetImage(dpy, pixmap, layer.state.pixmap_x + part.x0 - frame.x0,
                              layer.state.pixmap_y + part.y0 - frame.y0, static_cast<unsigned>(part.x1 - part.x0),
                              static_cast<unsigned>(part.y1 - part.y0), AllPlanes, ZPixmap);
    XFreePixmap(dpy, pixmap);
    c_->sync_errors();
    if (piece == nullptr) continue;  // gone meanwhile
    blend_over(rgba, area, *piece, part, channels_of(layer.state.visual, layer.state.depth));
    XDestroyImage(piece);
    read_own = read_own || layer.window == window;
  }
  // Fails only when the window's own pixmap could not be read.
  if (!read_own) return base::fail(std::string("the X server could not read the screen image"));
  const SourceImage source{rgba.data(), static_cast<std::size_t>(width) * 4, width, height, PixelFormat{0, 8, 16}};
  Screenshot shot{config.width, config.height, fit_rgba(source, config.width, config.height)};
  LastFrame& last = last_frame(window);
  last.rgba = std::move(rgba);  // the buffer moves, `source` with it
  last.source = source;
  return shot;
}

// Creates an empty entry on first use. The unique_ptr keeps each LastFrame at a stable address
// while the map changes. Entries are removed in release_redirect_locked.
CaptureDisplay::LastFrame& CaptureDisplay::last_frame(::Window window) {
  auto& kept = last_frames_[window];
  if (!kept) kept = std::make_unique<LastFrame>();
  return *kept;
}

// Describes the image without data, sizes the segment from the image's own stride, reads into the
// segment, patches, then scales with fit_rgba. On the direct path the kept `source` points into
// the segment, so it stays valid only until that segment is re-attached.
base::Result<Screenshot, std::string> CaptureDisplay::grab(Segment& segment, Drawable drawable, Visual* visual,
                                                           int depth, int x, int y, std::uint32_t width,
                                                           std::uint32_t height, const StreamConfiguration& config,
                                                           const std::function<void(XImage&)>& patch, LastFrame* keep) {
  Display* d = c_->display();
  if (visual == nullptr) return base::fail(std::string("the window has no visual to read"));
  XImage* image =
      XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment.info, width, height);
  if (image == nullptr) return base::fail(std::string("cannot describe the screenshot image"));
  // Runs on every return below. Xlib would otherwise free the shared memory as if the image owned
  // it.
  struct ImageGuard {
    XImage* image;
    ~ImageGuard() {
      image->data = nullptr;  // the segment is ours, not the image's
      XDestroyImage(image);
    }
  } guard{image};

  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
  if (auto ready = ensure_segment(segment, bytes); !ready) return base::fail(std::move(ready.error()));
  // Set only after ensure_segment, since a re-attach changes the address.
  image->data = segment.info.shmaddr;
  c_->clear_errors();
  // A zero return or any queued error both count as failure.
  if (XShmGetImage(d, drawable, image, x, y, AllPlanes) == 0 || c_->sync_errors() != Success) {
    return base::fail(std::string("the X server could not read the screen image"));
  }
  // The patch edits the image in the root's format, before any conversion.
  if (patch) patch(*image);

  SourceImage source{reinterpret_cast<const std::uint8_t*>(image->data),
                     static_cast<std::size_t>(image->bytes_per_line),
                     width,
                     height,
                     {}};
  // The channel masks come from the visual: an image read from a pixmap is answered without
  // one, and Xlib then clears the image's masks.
  const unsigned long red_mask = visual->red_mask;
  const unsigned long green_mask = visual->green_mask;
  const unsigned long blue_mask = visual->blue_mask;
  const auto r = byte_shift(red_mask);
  const auto g = byte_shift(green_mask);
  const auto b = byte_shift(blue_mask);
  const bool host_lsb = std::endian::native == std::endian::little;
  std::vector<std::uint8_t> converted;
  // Direct path: the segment's pixels are used in place, with the channel shifts the masks give.
  if (image->bits_per_pixel == 32 && r && g && b && (image->byte_order == LSBFirst) == host_lsb) {
    source.format = PixelFormat{*r, *g, *b};
  } else {
    // Uncommon formats (16-bit, 30-bit colour): slow, but right.
    converted.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t col = 0; col < width; ++col) {
        const unsigned long p = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        // PixelFormat{0, 8, 16} gives the shifts within this 32-bit value, which memcpy stores in
        // host order.
        const std::uint32_t packed = channel_to_8_bits(p, red_mask) | (channel_to_8_bits(p, green_mask) << 8) |
                                     (channel_to_8_bits(p, blue_mask) << 16);
        std::memcpy(converted.data() + (static_cast<std::size_t>(row) * width + col) * 4, &packed, 4);
      }
    }
    source = SourceImage{converted.data(), static_cast<std::size_t>(width) * 4, width, height, PixelFormat{0, 8, 16}};
  }
  Screenshot shot{config.width, config.height, fit_rgba(source, config.width, config.height)};
  if (keep != nullptr) {
    keep->rgba = std::move(converted);  // its buffer moves, `source` with it; empty when unused
    keep->source = source;
  }
  return shot;
}

// The first filter for a window redirects it, and every filter adds one to its count. BadWindow
// means the window closed; other errors are not checked. The rect is the frame at the time the
// filter was made.
base::Result<ContentFilterRef, std::string> CaptureDisplay::window_filter(::Window window) {
  const std::lock_guard lock(mutex_);
  const auto state = window_state(*c_, window);
  if (!state) return base::fail(std::string(kWindowClosed));
  if (redirects_.find(window) == redirects_.end()) {
    c_->clear_errors();
    XCompositeRedirectWindow(c_->display(), window, CompositeRedirectAutomatic);
    if (c_->sync_errors() == BadWindow) return base::fail(std::string(kWindowClosed));
    redirects_[window] = 0;
  }
  ++redirects_[window];
  return std::make_shared<X11ContentFilter>(shared_from_this(), X11ContentFilter::Kind::Window,
                                            static_cast<std::uint32_t>(window), state->frame);
}

// Counts display filters so the last release can give back the windows redirected beneath ours.
// The rect is the display frame at creation.
base::Result<ContentFilterRef, std::string> CaptureDisplay::display_filter(std::uint32_t display_id) {
  const std::lock_guard lock(mutex_);
  for (const auto& d : displays_locked()) {
    if (d.display_id == display_id) {
      ++display_filters_;
      return std::make_shared<X11ContentFilter>(shared_from_this(), X11ContentFilter::Kind::Display, display_id,
                                                d.frame);
    }
  }
  return base::fail(std::string(kDisplayGone));
}

// The caller holds the lock. operator[] starts an unknown window at 0, and only the first hold
// sends the redirect. Errors are synced and ignored.
void CaptureDisplay::hold_redirect_locked(::Window window) {
  int& holders = redirects_[window];
  if (holders++ == 0) {
    c_->clear_errors();
    XCompositeRedirectWindow(c_->display(), window, CompositeRedirectAutomatic);
    c_->sync_errors();
  }
}

// Has no effect on an unknown window. When the count reaches zero it drops the kept picture and
// its segment, releases the children held for the window, then unredirects.
void CaptureDisplay::release_redirect_locked(::Window window) {
  const auto found = redirects_.find(window);
  if (found == redirects_.end() || --found->second > 0) return;
  redirects_.erase(found);
  if (const auto last = last_frames_.find(window); last != last_frames_.end()) {
    drop_segment(last->second->segment);
    last_frames_.erase(last);
  }
  if (auto children = child_redirects_.extract(window)) {
    // Each child loses one count. A child held by a filter of its own stays redirected.
    for (const auto child : children.mapped()) release_redirect_locked(child);
  }
  c_->clear_errors();
  XCompositeUnredirectWindow(c_->display(), window, CompositeRedirectAutomatic);
  c_->sync_errors();  // a window that has gone took its redirection with it
}

void CaptureDisplay::release_redirect(::Window window) {
  const std::lock_guard lock(mutex_);
  release_redirect_locked(window);
}

void CaptureDisplay::release_display_filter() {
  const std::lock_guard lock(mutex_);
  // Only the last display filter gives back the windows held beneath our own.
  if (--display_filters_ > 0) return;
  for (const auto w : beneath_) release_redirect_locked(w);
  beneath_.clear();
}

// Without RandR it queries on every call. With RandR it drains the queued events, and re-queries
// only when a screen, configure or RandR notify event has marked the cache stale.
std::vector<DisplayInfo> CaptureDisplay::displays_locked() {
  Display* d = c_->display();
  if (randr_event_base_ < 0) return displays(*c_);
  // Only the root's changes of screens and monitors are asked for on this connection.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == randr_event_base_ + RRScreenChangeNotify || event.type == ConfigureNotify) {
      // Updates Xlib's idea of the screen size before the displays are queried again.
      XRRUpdateConfiguration(&event);
      displays_stale_ = true;
    } else if (event.type == randr_event_base_ + RRNotify) {
      displays_stale_ = true;
    }
  }
  if (displays_stale_) {
    displays_ = displays(*c_);
    displays_stale_ = false;
  }
  return displays_;
}

std::vector<DisplayInfo> CaptureDisplay::current_displays() {
  const std::lock_guard lock(mutex_);
  return displays_locked();
}

namespace {

// Tries _NET_WM_NAME as UTF8_STRING, then WM_NAME as STRING, and returns the first non-empty one,
// or empty. At most 1024 32-bit units are read, so up to 4096 bytes.
std::string title_of(Connection& c, ::Window window) {
  Display* d = c.display();
  for (const auto& [name, type] : {std::pair{"_NET_WM_NAME", c.atom("UTF8_STRING")}, std::pair{"WM_NAME", XA_STRING}}) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    // Errors are cleared and synced around the read, so a window that has gone leaves no pending
    // error.
    c.clear_errors();
    const int status =
        XGetWindowProperty(d, window, c.atom(name), 0, 1024, False, type, &actual, &format, &count, &remaining, &raw);
    c.sync_errors();
    if (status != Success || raw == nullptr) continue;
    std::string out;
    // Accepted only when the type matches the one asked for and the format is 8-bit.
    if (actual == type && format == 8) out.assign(reinterpret_cast<const char*>(raw), count);
    XFree(raw);
    if (!out.empty()) return out;
  }
  return {};
}

}  // namespace

std::optional<WindowAtPoint> CaptureDisplay::describe(::Window window) {
  const auto state = window_state(*c_, window);
  if (!state) return std::nullopt;
  // Metacity frames no window that draws its own decorations: the shadows GTK draws inside it
  // are all the frame it has, and GTK counts them in its accessible window's extents.
  WindowAtPoint out{window, state->frame, window_pids(*c_, {window})[0], state->inside, false, title_of(*c_, window)};
  // `None` means no top-level was found, and equality means the window has no frame of its own.
  // Only otherwise is `outer` taken from the top-level.
  if (const ::Window top = toplevel_of(*c_, window); top != None && top != window) {
    if (const auto frame = window_state(*c_, top)) out.outer = frame->frame;
  }
  return out;
}

std::optional<WindowAtPoint> CaptureDisplay::window(::Window client) {
  const std::lock_guard lock(mutex_);
  return describe(client);
}

std::optional<WindowAtPoint> CaptureDisplay::window_at(double x, double y) {
  const std::lock_guard lock(mutex_);
  const auto window = client_window_at(*c_, x, y, false);
  if (!window) return std::nullopt;
  auto out = describe(*window);
  // Only this lookup fills in `popup`; describe leaves it false.
  if (out) out->popup = is_popup(*c_, *window);
  return out;
}

// Tries the X input focus first, then _NET_ACTIVE_WINDOW. Only when the focus follows the pointer
// does it use the window under the pointer.
std::optional<WindowAtPoint> CaptureDisplay::focused_window() {
  const std::lock_guard lock(mutex_);
  Display* d = c_->display();
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // The focus on the root itself names no window: keys go to the one under the pointer.
  if (focus == c_->root()) focus = PointerRoot;
  // toplevel_client maps a focused inner window to its client before describing it.
  if (focus != None && focus != PointerRoot) return describe(toplevel_client(*c_, focus));

  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(d, c_->root(), c_->atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &remaining, &raw) == Success &&
      raw != nullptr) {
    ::Window active = None;
    if (type == XA_WINDOW && format == 32 && count == 1) {
      active = reinterpret_cast<const unsigned long*>(raw)[0];
    }
    XFree(raw);
    // An active window that is missing, or not exactly one XA_WINDOW of format 32, falls through.
    if (active != None) return describe(active);
  }
  // A focus of None is not the pointer case, so no window is named.
  if (focus != PointerRoot) return std::nullopt;
  // Focus follows the pointer: the window under it has the keyboard.
  ::Window root = None;
  ::Window child = None;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(d, c_->root(), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask) == 0) {
    return std::nullopt;
  }
  // The pointer's root coordinates locate the client beneath it.
  const auto under = client_window_at(*c_, root_x, root_y, false);
  if (!under) return std::nullopt;
  return describe(*under);
}

// Without the display's lock or a round trip: a recording holds the lock to list the windows
// for every event it is sent, and the page's check must not queue behind a flood of them.
bool CaptureDisplay::screen_capture_usable() { return shared_memory_.load(); }

// Set once by check_extensions. No lock is taken.
bool CaptureDisplay::record_present() { return record_; }

}  // namespace capture_macos::x11
