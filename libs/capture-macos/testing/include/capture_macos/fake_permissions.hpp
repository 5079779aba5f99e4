#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_macos/backend/permissions.hpp"

namespace capture_macos::fake {

// Scripted consents: every check and request is recorded. Thread-safe.
class FakePermissions final : public Permissions {
 public:
  FakePermissions();
  ~FakePermissions() override;
  FakePermissions(const FakePermissions&) = delete;
  FakePermissions& operator=(const FakePermissions&) = delete;

  void set_unavailable_reason(std::optional<std::string> reason);
  void set_accessibility_trusted(bool trusted);
  void set_listen_event_access(bool granted);
  void set_screen_capture_access(bool granted);
  void set_requests_grant(bool grant);  // a request turns its consent on
  // "accessibility", "input-monitoring", "screen-recording" for checks; "request-" before
  // them for requests.
  [[nodiscard]] std::vector<std::string> permission_calls() const;
  // The deadline of every check, in the order of the checks.
  [[nodiscard]] std::vector<Deadline> check_deadlines() const;

  // --- Permissions
  [[nodiscard]] std::optional<std::string> unavailable_reason() const override;
  bool accessibility_trusted(Deadline deadline) override;
  bool listen_event_access(Deadline deadline) override;
  bool screen_capture_access(Deadline deadline) override;
  bool request_accessibility_trust() override;
  bool request_listen_event_access() override;
  bool request_screen_capture_access() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace capture_macos::fake
