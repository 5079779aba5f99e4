#pragma once

#include "capture_macos/backend.hpp"

namespace capture_macos {

// The three consents a desktop recording needs; read afresh at every call.
struct MacPermissions {
  bool accessibility = false;
  bool input_monitoring = false;
  bool screen_recording = false;
  friend bool operator==(const MacPermissions&, const MacPermissions&) = default;
};

namespace platform {

// No prompt is shown.
MacPermissions permissions(Backend& backend);

// These may show the system's prompt; each answers whether access is given now.
bool request_accessibility(Backend& backend);
bool request_input_monitoring(Backend& backend);
bool request_screen_recording(Backend& backend);

}  // namespace platform
}  // namespace capture_macos
