#pragma once

#include <memory>

#include "capture_macos/backend.hpp"
#include "capture_macos/fake_accessibility.hpp"
#include "capture_macos/fake_input.hpp"
#include "capture_macos/fake_permissions.hpp"
#include "capture_macos/fake_screen_capture.hpp"

// The scripted backend for tests of everything above the capture layer: one fake of each
// service. Every answer comes from the script; every call is recorded. Thread-safe: the
// worker, the input tap's thread and the test may use it at once.
namespace capture_macos::fake {

struct FakeBackends {
  std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeInputMonitoring> input = std::make_shared<FakeInputMonitoring>();
  std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();

  [[nodiscard]] Backends backends() const { return {screen, accessibility, input, permissions}; }
};

}  // namespace capture_macos::fake
