#include "capture_macos/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_macos/fake_backend.hpp"

namespace capture_macos {
namespace {

using ::testing::ElementsAre;

TEST(PermissionsTest, ReadsTheThreeChecksInOrderAfreshEachTime) {
  fake::FakeBackend backend;
  backend.set_accessibility_trusted(true);
  backend.set_screen_capture_access(true);
  EXPECT_EQ(platform::permissions(backend), (MacPermissions{true, false, true}));
  EXPECT_THAT(backend.permission_calls(),
              ElementsAre("accessibility", "input-monitoring", "screen-recording"));

  backend.set_listen_event_access(true);
  EXPECT_TRUE(platform::permissions(backend).input_monitoring);
}

TEST(PermissionsTest, RequestsAnswerWhetherAccessIsGivenNow) {
  fake::FakeBackend backend;
  backend.set_accessibility_trusted(true);
  EXPECT_TRUE(platform::request_accessibility(backend));
  EXPECT_FALSE(platform::request_input_monitoring(backend));
  EXPECT_FALSE(platform::request_screen_recording(backend));

  backend.set_requests_grant(true);
  EXPECT_TRUE(platform::request_input_monitoring(backend));
  EXPECT_TRUE(platform::permissions(backend).input_monitoring);
}

}  // namespace
}  // namespace capture_macos
