#pragma once

#include <memory>

#include "capture_macos/backend/accessibility.hpp"
#include "capture_macos/backend/input.hpp"
#include "capture_macos/backend/permissions.hpp"
#include "capture_macos/backend/screen_capture.hpp"

// The raw OS queries beneath the capture layer, as four services held together for callers.
// Everything computable lives above this seam; a backend only answers what the system says.
// One set is chosen at start-up and shared by every session, so every method of every service
// may be called from any thread at once, and every call that takes a Deadline is bounded by it
// (backend/deadline.hpp).

namespace capture_macos {

struct Backends {
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<InputMonitoring> input;
  std::shared_ptr<Permissions> permissions;
};

}  // namespace capture_macos
