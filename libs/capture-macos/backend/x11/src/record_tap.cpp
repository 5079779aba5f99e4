#include "record_tap.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace capture_macos::x11 {
namespace {

// The fields of a display key or button event on the wire (the X protocol's 32-byte event).
struct WireEvent {
  unsigned type = 0;
  unsigned detail = 0;
  std::uint32_t time = 0;  // the server's milliseconds
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;
  std::uint16_t state = 0;
};

std::optional<WireEvent> parse(const unsigned char* data, unsigned long length_bytes) {
  if (data == nullptr || length_bytes < 32) return std::nullopt;
  WireEvent e;
  e.type = data[0] & 0x7fU;
  e.detail = data[1];
  std::memcpy(&e.time, data + 4, 4);
  std::memcpy(&e.root_x, data + 20, 2);
  std::memcpy(&e.root_y, data + 22, 2);
  std::memcpy(&e.state, data + 28, 2);
  return e;
}

}  // namespace

// An eventfd beside the data connection in the slice's poll.
class RecordTap::Waker final : public TapWaker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

base::Result<std::unique_ptr<RecordTap>, std::string> RecordTap::open(const std::string& display) {
  auto control = Connection::open(display);
  if (!control) return base::fail(std::move(control.error()));
  int major = 0;
  int minor = 0;
  if (XRecordQueryVersion((*control)->display(), &major, &minor) == 0) {
    return base::fail("X display " + (*control)->name() + " lacks the RECORD extension");
  }
  auto data = Connection::open(display);
  if (!data) return base::fail(std::move(data.error()));
  return std::unique_ptr<RecordTap>(new RecordTap(std::move(*control), std::move(*data)));
}

RecordTap::RecordTap(std::unique_ptr<Connection> control, std::unique_ptr<Connection> data)
    : control_(std::move(control)), data_(std::move(data)), waker_(std::make_shared<Waker>()) {
  if (waker_->fd() < 0) waker_.reset();
}

std::shared_ptr<TapWaker> RecordTap::waker() { return waker_; }

RecordTap::~RecordTap() {
  if (context_ == 0) return;
  control_->clear_errors();
  XRecordDisableContext(control_->display(), context_);
  control_->sync_errors();
  // The data connection still owes the recording's last reply; Xlib must see it before the
  // connection closes.
  for (int i = 0; i < 10 && enabled_; ++i) {
    pollfd fd{ConnectionNumber(data_->display()), POLLIN, 0};
    ::poll(&fd, 1, 10);
    XRecordProcessReplies(data_->display());
  }
  XRecordFreeContext(control_->display(), context_);
  control_->sync_errors();
}

base::Result<void, std::string> RecordTap::attach() {
  XRecordRange* range = XRecordAllocRange();
  if (range == nullptr) return base::fail(std::string("cannot describe the input to record"));
  // Presses, releases and the pointer's moves as the devices made them; crossings and focus
  // changes as they were delivered: a window that opened under a still pointer moves nothing.
  range->device_events.first = KeyPress;
  range->device_events.last = MotionNotify;
  range->delivered_events.first = EnterNotify;
  range->delivered_events.last = FocusOut;
  XRecordClientSpec clients = XRecordAllClients;
  control_->clear_errors();
  context_ = XRecordCreateContext(control_->display(), 0, &clients, 1, &range, 1);
  XFree(range);
  if (context_ == 0 || control_->sync_errors() != Success) {
    context_ = 0;
    return base::fail(std::string("the X server refused an input recording context"));
  }
  read_modifier_map();
  enable();
  if (!enabled_) return base::fail(std::string("the X server refused to record input"));
  // Where the pointer already rests, before it first moves.
  ::Window root = 0;
  ::Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned mask = 0;
  if (XQueryPointer(control_->display(), control_->root(), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    RawInputEvent at;
    at.type = RawEventType::Motion;
    at.x = root_x;
    at.y = root_y;
    pending_.push_back(at);
  }
  return {};
}

void RecordTap::enable() {
  if (enabled_ || context_ == 0) return;
  data_->clear_errors();
  enabled_ =
      XRecordEnableContextAsync(data_->display(), context_, &RecordTap::on_data, reinterpret_cast<XPointer>(this)) != 0;
  XFlush(data_->display());
}

void RecordTap::run_slice(std::chrono::milliseconds max, const std::function<void(const RawInputEvent&)>& on_event) {
  Display* d = data_->display();
  XRecordProcessReplies(d);
  if (pending_.empty()) {
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(d), POLLIN, 0}, pollfd{waker_ ? waker_->fd() : -1, POLLIN, 0}};
    int n = 0;
    do {
      n = ::poll(fds.data(), fds.size(), static_cast<int>(max.count()));
    } while (n < 0 && errno == EINTR);
    // Left set, a wake ends every later slice at once too: the tap is stopping anyway.
    XRecordProcessReplies(d);
  }
  std::vector<RawInputEvent> events;
  events.swap(pending_);
  for (const auto& e : events) on_event(e);
}

void RecordTap::on_data(XPointer self, XRecordInterceptData* data) {
  auto* tap = reinterpret_cast<RecordTap*>(self);
  if (data == nullptr) return;
  tap->take(*data);
  XRecordFreeData(data);
}

void RecordTap::take(const XRecordInterceptData& data) {
  if (data.category == XRecordEndOfData) {
    enabled_ = false;  // the context was disabled; enable() starts it again
    return;
  }
  if (data.category != XRecordFromServer) return;
  const auto wire = parse(data.data, data.data_len * 4UL);
  if (!wire) return;

  RawInputEvent event;
  if (wire->type == FocusIn || wire->type == FocusOut) {
    // Its fields are a window and a mode: no time, no place.
    event.type = RawEventType::Focus;
    pending_.push_back(event);
    return;
  }
  event.source_time_ms = wire->time;
  event.x = wire->root_x;
  event.y = wire->root_y;
  event.modifiers =
      ((wire->state & alt_mask_) != 0 ? kModifierAlt : 0U) | ((wire->state & super_mask_) != 0 ? kModifierSuper : 0U);
  if (wire->type == ButtonPress) {
    event.type = RawEventType::Button;
    event.button = wire->detail;
  } else if (wire->type == KeyPress) {
    // Shift, Control, Alt, Super and the like are not key presses of their own: they only
    // qualify the next one (the system's event tap reports them apart, as flag changes).
    if (modifier_keys_.at(wire->detail & 0xffU)) return;
    event.type = RawEventType::Key;
    // The base keysym of the key in the active layout: Shift does not change which key it is.
    const unsigned group = (wire->state >> 13) & 0x3U;
    KeySym sym =
        XkbKeycodeToKeysym(control_->display(), static_cast<KeyCode>(wire->detail), static_cast<int>(group), 0);
    if (sym == NoSymbol && group != 0) {
      sym = XkbKeycodeToKeysym(control_->display(), static_cast<KeyCode>(wire->detail), 0, 0);
    }
    event.keysym = static_cast<std::uint32_t>(sym);
  } else if (wire->type == KeyRelease || wire->type == ButtonRelease) {
    if (wire->type == KeyRelease && modifier_keys_.at(wire->detail & 0xffU)) return;
    event.type = RawEventType::Release;
  } else if (wire->type == MotionNotify) {
    event.type = RawEventType::Motion;
    // Only where it went matters: a run of moves is one.
    if (!pending_.empty() && pending_.back().type == RawEventType::Motion) {
      pending_.back() = event;
      return;
    }
  } else if (wire->type == EnterNotify || wire->type == LeaveNotify) {
    event.type = RawEventType::Crossing;
  } else {
    return;
  }
  pending_.push_back(event);
}

// Which of Mod1 to Mod5 the Alt and Super keys set is the keyboard map's choice.
void RecordTap::read_modifier_map() {
  Display* d = control_->display();
  XModifierKeymap* map = XGetModifierMapping(d);
  if (map == nullptr) return;
  unsigned alt = 0;
  unsigned super = 0;
  for (int mod = ShiftMapIndex; mod <= Mod5MapIndex; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0) continue;
      modifier_keys_.at(code) = true;
      if (mod < Mod1MapIndex) continue;
      for (int level = 0; level < 2; ++level) {
        const KeySym sym = XkbKeycodeToKeysym(d, code, 0, level);
        if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) {
          alt |= 1U << mod;
        }
        if (sym == XK_Super_L || sym == XK_Super_R) super |= 1U << mod;
      }
    }
  }
  XFreeModifiermap(map);
  if (alt != 0) alt_mask_ = alt;
  if (super != 0) super_mask_ = super;
}

}  // namespace capture_macos::x11
