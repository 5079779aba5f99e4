#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"

namespace capture_macos::x11 {

// Screen capture on X11, which also makes the filters its picker answers with, for a window
// or a RandR CRTC of its display.
class X11ScreenCapture : public ScreenCapture {
 public:
  virtual base::Result<ContentFilterRef, std::string> window_filter(std::uint32_t window_id) = 0;
  virtual base::Result<ContentFilterRef, std::string> display_filter(std::uint32_t display_id) = 0;
};

// The capture layer's backend on an X11 session: screenshots through COMPOSITE and MIT-SHM
// (a picked window is captured even while covered), displays from RandR, a crosshair picker,
// input from RECORD and accessibility from AT-SPI 2.
struct X11Backends {
  // Opens `display_name` (empty: $DISPLAY). Fails with the reason when that display cannot
  // be recorded: none reachable, no COMPOSITE 0.2, or no memory shared with its server.
  static base::Result<X11Backends, std::string> open(const std::string& display_name = {});

  std::shared_ptr<X11ScreenCapture> screen;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<InputMonitoring> input;
  std::shared_ptr<Permissions> permissions;

  [[nodiscard]] Backends backends() const { return {screen, accessibility, input, permissions}; }
};

// The backends to run on: X11 when it can serve, otherwise the null ones with the reason.
Backends select_backends();

}  // namespace capture_macos::x11
