/*
 * Gathers the three permission checks into one MacPermissions value.
 */
#include "capture_macos/permissions.hpp"

#include "capture_macos/timeouts.hpp"

namespace capture_macos {

// Each check gets its own deadline computed right before it runs, so a slow check does not shorten
// the next one's time.
MacPermissions read_permissions(Permissions& permissions) {
  MacPermissions out;
  out.accessibility = permissions.accessibility_trusted(timeouts::deadline_in(timeouts::kPermissionCheck));
  out.input_monitoring = permissions.listen_event_access(timeouts::deadline_in(timeouts::kPermissionCheck));
  out.screen_recording = permissions.screen_capture_access(timeouts::deadline_in(timeouts::kPermissionCheck));
  return out;
}

}  // namespace capture_macos
