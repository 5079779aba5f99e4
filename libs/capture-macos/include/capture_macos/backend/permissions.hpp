#pragma once

#include <optional>
#include <string>

#include "capture_macos/backend/deadline.hpp"

namespace capture_macos {

// Whether this system can record at all, and the three consents a recording needs.
class Permissions {
 public:
  virtual ~Permissions() = default;

  // Why this backend cannot record at all, or nothing when it can.
  [[nodiscard]] virtual std::optional<std::string> unavailable_reason() const = 0;

  virtual bool accessibility_trusted(Deadline deadline) = 0;
  virtual bool listen_event_access(Deadline deadline) = 0;
  virtual bool screen_capture_access(Deadline deadline) = 0;
  // The requests may show the system's own prompt; each answers whether access is given now.
  virtual bool request_accessibility_trust() = 0;
  virtual bool request_listen_event_access() = 0;
  virtual bool request_screen_capture_access() = 0;
};

}  // namespace capture_macos
