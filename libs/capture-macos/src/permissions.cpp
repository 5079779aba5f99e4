#include "capture_macos/permissions.hpp"

#include "capture_macos/timeouts.hpp"

namespace capture_macos::platform {

MacPermissions permissions(Backend& backend) {
  MacPermissions out;
  out.accessibility =
      backend.accessibility_trusted(timeouts::deadline_in(timeouts::kPermissionCheck));
  out.input_monitoring =
      backend.listen_event_access(timeouts::deadline_in(timeouts::kPermissionCheck));
  out.screen_recording =
      backend.screen_capture_access(timeouts::deadline_in(timeouts::kPermissionCheck));
  return out;
}

bool request_accessibility(Backend& backend) { return backend.request_accessibility_trust(); }

bool request_input_monitoring(Backend& backend) { return backend.request_listen_event_access(); }

bool request_screen_recording(Backend& backend) { return backend.request_screen_capture_access(); }

}  // namespace capture_macos::platform
