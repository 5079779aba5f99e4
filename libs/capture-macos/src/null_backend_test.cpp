/*
 * Checks that backends built by make_null_backends fail every capability with the given reason.
 * Screen capture and input listening errors put their own prefix before the reason. Accessibility
 * lookups come back empty, and every permission check and request answers false.
 */
#include "capture_macos/null_backend.hpp"

#include <gtest/gtest.h>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/event_monitor.hpp"
#include "capture_macos/fake_backend.hpp"
#include "capture_macos/permissions.hpp"
#include "capture_macos/selection.hpp"

namespace capture_macos {
namespace {

TEST(NullBackendTest, EveryCapabilityIsUnavailableWithTheReason) {
  const auto backends = make_null_backends("no X display");
  EXPECT_EQ(backends.permissions->unavailable_reason(), "no X display");

  // The error comes from measure()'s first step, the content query, so the window filter and the
  // 10x10 canvas never come into play.
  const MacCaptureSelection selection{
      backends, WindowTarget{1}, 5, fake::window_filter(1, {0, 0, 10, 10}), 10, 10, capture_domain::TargetKind::Window};
  EXPECT_EQ(selection.metadata().error(), MacCaptureError::failed("screen capture is unavailable: no X display"));

  std::optional<PickerOutcome> outcome;
  // The assert on the next line needs the null picker to call back before present_picker returns;
  // a deferred callback would leave outcome empty.
  backends.screen->present_picker({}, [&](PickerOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(outcome);
  const auto* failure = std::get_if<PickerFailure>(&*outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text, "screen capture is unavailable: no X display");

  const auto tap = backends.input->create_tap();
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "input listening is unavailable: no X display");
  auto log = std::make_shared<fake::RecordingSink::Log>();
  // With no tap to create, the monitor must refuse to start; the sink and its log are never used.
  EXPECT_FALSE(MacEventMonitor::start(backends.input, std::make_unique<fake::RecordingSink>(log)));

  EXPECT_FALSE(semantic_target_at(backends, 1, 1));
  EXPECT_FALSE(focused_semantic_target(backends));
  EXPECT_EQ(read_permissions(*backends.permissions), (MacPermissions{false, false, false}));
  EXPECT_FALSE(backends.permissions->request_accessibility_trust());
  EXPECT_FALSE(backends.permissions->request_listen_event_access());
  EXPECT_FALSE(backends.permissions->request_screen_capture_access());
}

}  // namespace
}  // namespace capture_macos
