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
  const auto backend = make_null_backend("no X display");
  EXPECT_EQ(backend->unavailable_reason(), "no X display");

  const MacCaptureSelection selection{backend,
                                      WindowTarget{1},
                                      5,
                                      fake::window_filter(1, {0, 0, 10, 10}),
                                      10,
                                      10,
                                      capture_domain::TargetKind::Window};
  EXPECT_EQ(selection.metadata().error(),
            MacCaptureError::failed("screen capture is unavailable: no X display"));

  std::optional<PickerOutcome> outcome;
  backend->present_picker({}, [&](PickerOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(outcome);
  const auto* failure = std::get_if<PickerFailure>(&*outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text, "screen capture is unavailable: no X display");

  const auto tap = backend->create_input_tap();
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), "input listening is unavailable: no X display");
  auto log = std::make_shared<fake::RecordingSink::Log>();
  EXPECT_FALSE(MacEventMonitor::start(backend, std::make_unique<fake::RecordingSink>(log)));

  EXPECT_FALSE(semantic_target_at(*backend, 1, 1));
  EXPECT_FALSE(focused_semantic_target(*backend));
  EXPECT_EQ(platform::permissions(*backend), (MacPermissions{false, false, false}));
  EXPECT_FALSE(platform::request_accessibility(*backend));
  EXPECT_FALSE(platform::request_input_monitoring(*backend));
  EXPECT_FALSE(platform::request_screen_recording(*backend));
}

}  // namespace
}  // namespace capture_macos
