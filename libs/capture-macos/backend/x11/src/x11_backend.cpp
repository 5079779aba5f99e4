/*
 * Opens an X display and builds the screen, accessibility, input and permissions backends on it;
 * select_backends falls back to null backends that carry the reason the display would not open.
 */
#include "capture_macos/x11_backend.hpp"

#include <utility>

#include "capture_macos/null_backend.hpp"
#include "services.hpp"

namespace capture_macos::x11 {

base::Result<X11Backends, std::string> X11Backends::open(const std::string& display_name) {
  auto display = CaptureDisplay::open(display_name);
  if (!display) return base::fail(std::move(display.error()));
  auto atspi = std::make_shared<Atspi>();
  X11Backends out;
  out.screen = make_screen_capture(*display);
  out.accessibility = make_accessibility(*display, atspi);
  out.input = make_input_monitoring((*display)->display_name());
  // Last, as it takes over the display and the shared Atspi, which the calls above must read
  // first.
  out.permissions = make_permissions(std::move(*display), std::move(atspi));
  return out;
}

Backends select_backends() {
  auto opened = X11Backends::open();
  if (opened) return opened->backends();
  return make_null_backends(std::move(opened.error()));
}

}  // namespace capture_macos::x11
