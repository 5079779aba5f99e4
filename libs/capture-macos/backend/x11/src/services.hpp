#pragma once

#include <memory>
#include <string>

#include "atspi.hpp"
#include "capture_display.hpp"
#include "capture_macos/x11_backend.hpp"

// The four services of one X11 session, over its connection and its accessibility bus.
namespace capture_macos::x11 {

std::shared_ptr<X11ScreenCapture> make_screen_capture(std::shared_ptr<CaptureDisplay> display);
std::shared_ptr<Accessibility> make_accessibility(std::shared_ptr<CaptureDisplay> display,
                                                  std::shared_ptr<Atspi> atspi);
std::shared_ptr<InputMonitoring> make_input_monitoring(std::string display_name);
std::shared_ptr<Permissions> make_permissions(std::shared_ptr<CaptureDisplay> display, std::shared_ptr<Atspi> atspi);

}  // namespace capture_macos::x11
