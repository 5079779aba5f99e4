#pragma once

#include "capture_macos/backend/permissions.hpp"

namespace capture_macos {

// The three consents a desktop recording needs.
struct MacPermissions {
  bool accessibility = false;
  bool input_monitoring = false;
  bool screen_recording = false;
  friend bool operator==(const MacPermissions&, const MacPermissions&) = default;
};

// Read afresh at every call; no prompt is shown.
MacPermissions read_permissions(Permissions& permissions);

}  // namespace capture_macos
