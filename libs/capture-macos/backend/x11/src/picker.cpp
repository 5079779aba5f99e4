#include "picker.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace capture_macos::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the X connection or the cancel descriptor; false once cancelled.
bool wait(Display* d, int cancel_fd, int timeout_ms) {
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  int n = 0;
  do {
    n = ::poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return (fds[1].revents & POLLIN) == 0;
}

bool cancelled(int cancel_fd) {
  pollfd fd{cancel_fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

// Another client's grab (a menu, a drag in progress) usually ends within moments.
template <typename Grab>
int grab_with_retries(Grab grab, int cancel_fd) {
  int status = GrabNotViewable;
  for (int attempt = 0; attempt < 20; ++attempt) {
    status = grab();
    if (status == GrabSuccess || cancelled(cancel_fd)) break;
    ::usleep(50'000);
  }
  return status;
}

struct Picked {
  std::optional<PickerResult> result;
  std::optional<std::string> failure;
};

Picked pick_at(CaptureDisplay& display, Connection& c, PickerMode mode, double x, double y) {
  if (mode == PickerMode::SingleDisplay) {
    for (const auto& d : display.current_displays()) {
      const auto& f = d.frame;
      if (x < f.x || x >= f.x + f.width || y < f.y || y >= f.y + f.height) continue;
      auto filter = display.display_filter(d.display_id);
      if (!filter) return {std::nullopt, std::move(filter.error())};
      PickerResult result;
      result.display_ids = {d.display_id};
      result.filter = std::move(*filter);
      return {std::move(result), std::nullopt};
    }
    return {};
  }
  const auto window = client_window_at(c, x, y, true);
  if (!window) return {};
  const auto pid = window_pids(c, {*window})[0];
  if (pid && *pid == static_cast<std::int32_t>(::getpid())) return {};
  auto filter = display.window_filter(*window);
  if (!filter) return {std::nullopt, std::move(filter.error())};
  PickerResult result;
  result.windows = {PickedWindow{static_cast<std::uint32_t>(*window), pid}};
  result.filter = std::move(*filter);
  return {std::move(result), std::nullopt};
}

}  // namespace

PickerOutcome run_picker(CaptureDisplay& display, PickerMode mode, int cancel_fd) {
  auto opened = Connection::open(display.display_name());
  if (!opened) return PickerFailure{std::move(opened.error())};
  Connection& c = **opened;
  Display* d = c.display();

  const Cursor crosshair = XCreateFontCursor(d, XC_crosshair);
  bool pointer_held = false;
  bool keyboard_held = false;
  struct Release {
    Display* d;
    Cursor cursor;
    bool& pointer;
    bool& keyboard;
    ~Release() {
      if (pointer) XUngrabPointer(d, CurrentTime);
      if (keyboard) XUngrabKeyboard(d, CurrentTime);
      XFreeCursor(d, cursor);
      XSync(d, False);
    }
  } release{d, crosshair, pointer_held, keyboard_held};

  const int pointer = grab_with_retries(
      [&] {
        return XGrabPointer(d, c.root(), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None,
                            crosshair, CurrentTime);
      },
      cancel_fd);
  if (cancelled(cancel_fd)) return PickerCancelled{};
  if (pointer != GrabSuccess) {
    return PickerFailure{"the picker cannot take the pointer: another application holds it"};
  }
  pointer_held = true;
  const int keyboard = grab_with_retries(
      [&] { return XGrabKeyboard(d, c.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime); }, cancel_fd);
  if (cancelled(cancel_fd)) return PickerCancelled{};
  if (keyboard != GrabSuccess) {
    return PickerFailure{"the picker cannot take the keyboard: another application holds it"};
  }
  keyboard_held = true;
  XSync(d, False);

  std::optional<PickerResult> picked;
  unsigned int picked_button = 0;
  Clock::time_point picked_at;
  while (true) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (picked) {
        // Held until the button comes up, so the window under it never sees half a click.
        if (event.type == ButtonRelease && event.xbutton.button == picked_button) return *picked;
        continue;
      }
      if (event.type == KeyPress &&
          XkbKeycodeToKeysym(d, static_cast<KeyCode>(event.xkey.keycode), 0, 0) == XK_Escape) {
        return PickerCancelled{};
      }
      if (event.type != ButtonPress || event.xbutton.button != Button1) continue;
      auto outcome = pick_at(display, c, mode, event.xbutton.x_root, event.xbutton.y_root);
      if (outcome.failure) return PickerFailure{std::move(*outcome.failure)};
      if (outcome.result) {
        picked = std::move(outcome.result);
        picked_button = event.xbutton.button;
        picked_at = Clock::now();
      }
    }
    int timeout_ms = -1;
    if (picked) {
      const auto left = std::chrono::milliseconds(500) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - picked_at);
      if (left.count() <= 0) return *picked;
      timeout_ms = static_cast<int>(left.count());
    }
    if (!wait(d, cancel_fd, timeout_ms)) return PickerCancelled{};
  }
}

}  // namespace capture_macos::x11
