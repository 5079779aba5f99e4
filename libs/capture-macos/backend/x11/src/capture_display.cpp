#include "capture_display.hpp"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "pixels.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/record.h>

namespace capture_macos::x11 {
namespace {

constexpr const char* kWindowClosed = "selected window is closed";
constexpr const char* kDisplayGone = "selected display is no longer connected";

bool passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

class X11ContentFilter final : public ContentFilter {
 public:
  enum class Kind : std::uint8_t { Window, Display };

  X11ContentFilter(std::shared_ptr<CaptureDisplay> display, Kind kind, std::uint32_t id, Rect rect)
      : display_(std::move(display)), kind_(kind), id_(id), rect_(rect) {}
  ~X11ContentFilter() override {
    if (kind_ == Kind::Window) display_->release_redirect(id_);
  }
  X11ContentFilter(const X11ContentFilter&) = delete;
  X11ContentFilter& operator=(const X11ContentFilter&) = delete;

  [[nodiscard]] Rect content_rect() const override { return rect_; }
  // X11 draws one pixel per point.
  [[nodiscard]] float point_pixel_scale() const override { return 1.0F; }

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
  if (mask == 0) return std::nullopt;
  const auto shift = static_cast<unsigned>(std::countr_zero(mask));
  if ((mask >> shift) != 0xffUL || shift > 24) return std::nullopt;
  return shift;
}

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

base::Result<std::shared_ptr<CaptureDisplay>, std::string> CaptureDisplay::open(const std::string& display_name) {
  auto connection = Connection::open(display_name);
  if (!connection) return base::fail(std::move(connection.error()));
  std::shared_ptr<CaptureDisplay> display(new CaptureDisplay(std::move(*connection)));
  if (auto usable = display->check_extensions(); !usable) return base::fail(std::move(usable.error()));
  return display;
}

CaptureDisplay::CaptureDisplay(std::unique_ptr<Connection> connection)
    : c_(std::move(connection)), display_name_(c_->name()) {}

CaptureDisplay::~CaptureDisplay() { drop_segment(); }

base::Result<void, std::string> CaptureDisplay::check_extensions() {
  Display* d = c_->display();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XCompositeQueryExtension(d, &event_base, &error_base) == 0 || XCompositeQueryVersion(d, &major, &minor) == 0 ||
      (major == 0 && minor < 2)) {
    return base::fail("X display " + display_name_ + " lacks the COMPOSITE extension 0.2");
  }
  if (XShmQueryExtension(d) == 0) {
    return base::fail("X display " + display_name_ + " lacks the MIT-SHM extension");
  }
  // A display on another machine lists MIT-SHM too, but cannot reach our memory.
  if (auto attached = ensure_segment(1 << 20); !attached) {
    return base::fail("X display " + display_name_ + " cannot share memory with this process");
  }
  record_ = XRecordQueryVersion(d, &major, &minor) != 0;
  return {};
}

base::Result<void, std::string> CaptureDisplay::ensure_segment(std::size_t bytes) {
  if (segment_.attached && segment_.size >= bytes) return {};
  drop_segment();
  constexpr std::size_t kStep = std::size_t{1} << 20;
  const std::size_t size = (bytes + kStep - 1) / kStep * kStep;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return base::fail(std::string("shared memory for the screenshot is unavailable"));
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr): shmat's failure value
    shmctl(id, IPC_RMID, nullptr);
    return base::fail(std::string("shared memory for the screenshot is unavailable"));
  }
  segment_.info = XShmSegmentInfo{};
  segment_.info.shmid = id;
  segment_.info.shmaddr = static_cast<char*>(address);
  segment_.info.readOnly = False;
  c_->clear_errors();
  const bool sent = XShmAttach(c_->display(), &segment_.info) != 0;
  const bool ok = sent && c_->sync_errors() == Success;
  // Marked for removal now, so the segment goes with the last user even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!ok) {
    shmdt(address);
    segment_.info = XShmSegmentInfo{};
    return base::fail(std::string("the X server cannot attach the screenshot memory"));
  }
  segment_.size = size;
  segment_.attached = true;
  return {};
}

void CaptureDisplay::drop_segment() {
  if (!segment_.attached) return;
  c_->clear_errors();
  XShmDetach(c_->display(), &segment_.info);
  c_->sync_errors();
  shmdt(segment_.info.shmaddr);
  segment_ = Segment{};
}

base::Result<ShareableContent, std::string> CaptureDisplay::shareable_content(Deadline deadline) {
  const std::lock_guard lock(mutex_);
  if (passed(deadline)) return base::fail(std::string("shareable content timed out"));
  ShareableContent content;
  content.displays = displays(*c_);
  const auto listed = client_windows(*c_, deadline);
  std::vector<::Window> alive;
  std::vector<WindowInfo> infos;
  for (const auto w : listed) {
    if (passed(deadline)) return base::fail(std::string("shareable content timed out"));
    const auto state = window_state(*c_, w);
    if (!state || !state->input_output) continue;
    alive.push_back(w);
    infos.push_back(WindowInfo{static_cast<std::uint32_t>(w), state->frame, std::nullopt});
  }
  const auto pids = window_pids(*c_, alive);
  for (std::size_t i = 0; i < infos.size(); ++i) infos[i].owner_pid = pids[i];
  content.windows = std::move(infos);
  return content;
}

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
  if (passed(deadline)) return base::fail(std::string("screen capture timed out"));

  if (ours->kind() == X11ContentFilter::Kind::Display) {
    for (const auto& d : displays(*c_)) {
      if (d.display_id != ours->id()) continue;
      Display* dpy = c_->display();
      return grab(c_->root(), DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)),
                  static_cast<int>(d.frame.x), static_cast<int>(d.frame.y), d.width, d.height, config);
    }
    return base::fail(std::string(kDisplayGone));
  }

  const ::Window window = ours->id();
  const auto state = window_state(*c_, window);
  if (!state) return base::fail(std::string(kWindowClosed));
  if (!state->viewable) return base::fail(std::string("the selected window is not viewable"));
  c_->clear_errors();
  const Pixmap pixmap = XCompositeNameWindowPixmap(c_->display(), window);
  auto shot =
      grab(pixmap, state->visual, state->depth, state->border, state->border,
           static_cast<std::uint32_t>(state->frame.width), static_cast<std::uint32_t>(state->frame.height), config);
  XFreePixmap(c_->display(), pixmap);
  c_->sync_errors();
  // Closed between the look and the capture.
  if (!shot && !window_state(*c_, window)) return base::fail(std::string(kWindowClosed));
  return shot;
}

base::Result<Screenshot, std::string> CaptureDisplay::grab(Drawable drawable, Visual* visual, int depth, int x, int y,
                                                           std::uint32_t width, std::uint32_t height,
                                                           const StreamConfiguration& config) {
  Display* d = c_->display();
  if (visual == nullptr) return base::fail(std::string("the window has no visual to read"));
  XImage* image =
      XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_.info, width, height);
  if (image == nullptr) return base::fail(std::string("cannot describe the screenshot image"));
  struct ImageGuard {
    XImage* image;
    ~ImageGuard() {
      image->data = nullptr;  // the segment is ours, not the image's
      XDestroyImage(image);
    }
  } guard{image};

  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
  if (auto ready = ensure_segment(bytes); !ready) return base::fail(std::move(ready.error()));
  image->data = segment_.info.shmaddr;
  c_->clear_errors();
  if (XShmGetImage(d, drawable, image, x, y, AllPlanes) == 0 || c_->sync_errors() != Success) {
    return base::fail(std::string("the X server could not read the screen image"));
  }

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
  if (image->bits_per_pixel == 32 && r && g && b && (image->byte_order == LSBFirst) == host_lsb) {
    source.format = PixelFormat{*r, *g, *b};
  } else {
    // Uncommon formats (16-bit, 30-bit colour): slow, but right.
    converted.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row) {
      for (std::uint32_t col = 0; col < width; ++col) {
        const unsigned long p = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
        const std::uint32_t packed = channel_to_8_bits(p, red_mask) | (channel_to_8_bits(p, green_mask) << 8) |
                                     (channel_to_8_bits(p, blue_mask) << 16);
        std::memcpy(converted.data() + (static_cast<std::size_t>(row) * width + col) * 4, &packed, 4);
      }
    }
    source = SourceImage{converted.data(), static_cast<std::size_t>(width) * 4, width, height, PixelFormat{0, 8, 16}};
  }
  return Screenshot{config.width, config.height, fit_rgba(source, config.width, config.height)};
}

base::Result<ContentFilterRef, std::string> CaptureDisplay::window_filter(::Window window) {
  const std::lock_guard lock(mutex_);
  const auto state = window_state(*c_, window);
  if (!state) return base::fail(std::string(kWindowClosed));
  int& holders = redirects_[window];
  if (holders == 0) {
    c_->clear_errors();
    XCompositeRedirectWindow(c_->display(), window, CompositeRedirectAutomatic);
    if (c_->sync_errors() == BadWindow) {
      redirects_.erase(window);
      return base::fail(std::string(kWindowClosed));
    }
  }
  ++holders;
  return std::make_shared<X11ContentFilter>(shared_from_this(), X11ContentFilter::Kind::Window,
                                            static_cast<std::uint32_t>(window), state->frame);
}

base::Result<ContentFilterRef, std::string> CaptureDisplay::display_filter(std::uint32_t display_id) {
  const std::lock_guard lock(mutex_);
  for (const auto& d : displays(*c_)) {
    if (d.display_id == display_id) {
      return std::make_shared<X11ContentFilter>(shared_from_this(), X11ContentFilter::Kind::Display, display_id,
                                                d.frame);
    }
  }
  return base::fail(std::string(kDisplayGone));
}

void CaptureDisplay::release_redirect(::Window window) {
  const std::lock_guard lock(mutex_);
  const auto found = redirects_.find(window);
  if (found == redirects_.end() || --found->second > 0) return;
  redirects_.erase(found);
  c_->clear_errors();
  XCompositeUnredirectWindow(c_->display(), window, CompositeRedirectAutomatic);
  c_->sync_errors();  // a window that has gone took its redirection with it
}

std::optional<WindowAtPoint> CaptureDisplay::describe(::Window window) {
  const auto state = window_state(*c_, window);
  if (!state) return std::nullopt;
  return WindowAtPoint{window, state->frame, window_pids(*c_, {window})[0]};
}

std::optional<WindowAtPoint> CaptureDisplay::window_at(double x, double y) {
  const std::lock_guard lock(mutex_);
  const auto window = client_window_at(*c_, x, y, false);
  if (!window) return std::nullopt;
  return describe(*window);
}

std::optional<WindowAtPoint> CaptureDisplay::focused_window() {
  const std::lock_guard lock(mutex_);
  Display* d = c_->display();
  ::Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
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
    if (active != None) return describe(active);
  }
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
  const auto under = client_window_at(*c_, root_x, root_y, false);
  if (!under) return std::nullopt;
  return describe(*under);
}

bool CaptureDisplay::screen_capture_usable() {
  const std::lock_guard lock(mutex_);
  c_->clear_errors();
  c_->sync_errors();
  return segment_.attached;
}

bool CaptureDisplay::record_present() { return record_; }

}  // namespace capture_macos::x11
