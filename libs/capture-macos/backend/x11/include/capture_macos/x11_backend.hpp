#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"

namespace capture_macos::x11 {

// The capture layer's backend on an X11 session: screenshots through COMPOSITE and MIT-SHM
// (a picked window is captured even while covered), displays from RandR, a crosshair picker,
// input from RECORD and accessibility from AT-SPI 2.
class X11Backend : public Backend {
 public:
  // Opens `display_name` (empty: $DISPLAY). Fails with the reason when that display cannot
  // be recorded: none reachable, no COMPOSITE 0.2, or no memory shared with its server.
  static base::Result<std::shared_ptr<X11Backend>, std::string> open(
      const std::string& display_name = {});

  // The filters the picker answers with, for a window or a RandR CRTC of this display.
  virtual base::Result<ContentFilterRef, std::string> window_filter(std::uint32_t window_id) = 0;
  virtual base::Result<ContentFilterRef, std::string> display_filter(std::uint32_t display_id) = 0;
};

// The backend to run on: X11 when it can serve, otherwise the null backend with its reason.
std::shared_ptr<Backend> select_backend();

}  // namespace capture_macos::x11
