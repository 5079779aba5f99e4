/*
 * Serves scripted permission answers for tests and logs every check and request in call order
 * under one mutex. A check returns the configured flag and also records its deadline. A request
 * may turn its flag on when requests_grant is set, so later checks of that permission also report
 * it granted. The unavailable reason is only stored and returned and is not logged as a call.
 */
#include "capture_macos/fake_permissions.hpp"

#include <mutex>
#include <utility>

namespace capture_macos::fake {

struct FakePermissions::State {
  mutable std::mutex mutex;
  std::optional<std::string> unavailable;
  bool trusted = false;
  bool listen = false;
  bool screen = false;
  bool requests_grant = false;
  std::vector<std::string> calls;
  std::vector<Deadline> check_deadlines;

  // Logs the call name and its deadline, then returns the given answer unchanged.
  bool check(const char* what, Deadline deadline, bool answer) {
    calls.emplace_back(what);
    check_deadlines.push_back(deadline);
    return answer;
  }

  // Takes the stored flag by reference: with requests_grant set, the flag becomes true for good;
  // otherwise the current value is returned untouched. Requests record no deadline, so
  // check_deadlines lists checks only.
  bool request(const char* what, bool& consent) {
    calls.emplace_back(what);
    if (requests_grant) consent = true;
    return consent;
  }
};

FakePermissions::FakePermissions() : state_(std::make_unique<State>()) {}
FakePermissions::~FakePermissions() = default;

void FakePermissions::set_unavailable_reason(std::optional<std::string> reason) {
  const std::lock_guard lock(state_->mutex);
  state_->unavailable = std::move(reason);
}

void FakePermissions::set_accessibility_trusted(bool trusted) {
  const std::lock_guard lock(state_->mutex);
  state_->trusted = trusted;
}

void FakePermissions::set_listen_event_access(bool granted) {
  const std::lock_guard lock(state_->mutex);
  state_->listen = granted;
}

void FakePermissions::set_screen_capture_access(bool granted) {
  const std::lock_guard lock(state_->mutex);
  state_->screen = granted;
}

void FakePermissions::set_requests_grant(bool grant) {
  const std::lock_guard lock(state_->mutex);
  state_->requests_grant = grant;
}

std::vector<std::string> FakePermissions::permission_calls() const {
  const std::lock_guard lock(state_->mutex);
  // Returns a copy, so later calls do not change a list a test already holds.
  return state_->calls;
}

std::vector<Deadline> FakePermissions::check_deadlines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->check_deadlines;
}

std::optional<std::string> FakePermissions::unavailable_reason() const {
  const std::lock_guard lock(state_->mutex);
  return state_->unavailable;
}

bool FakePermissions::accessibility_trusted(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  return state_->check("accessibility", deadline, state_->trusted);
}

bool FakePermissions::listen_event_access(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  return state_->check("input-monitoring", deadline, state_->listen);
}

bool FakePermissions::screen_capture_access(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  return state_->check("screen-recording", deadline, state_->screen);
}

bool FakePermissions::request_accessibility_trust() {
  const std::lock_guard lock(state_->mutex);
  // Logs under a name distinct from the check's name, so a test can tell a request from a check in
  // the call log.
  return state_->request("request-accessibility", state_->trusted);
}

bool FakePermissions::request_listen_event_access() {
  const std::lock_guard lock(state_->mutex);
  return state_->request("request-input-monitoring", state_->listen);
}

bool FakePermissions::request_screen_capture_access() {
  const std::lock_guard lock(state_->mutex);
  return state_->request("request-screen-recording", state_->screen);
}

}  // namespace capture_macos::fake
