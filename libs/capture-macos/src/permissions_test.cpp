/*
 * Tests read_permissions and the permission requests against a scripted fake that records which
 * checks were made and in what order.
 */
#include "capture_macos/permissions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_macos/fake_permissions.hpp"

namespace capture_macos {
namespace {

using ::testing::ElementsAre;

// The call order must match the statement order in read_permissions. The second read must see a
// setting changed after the first, which shows nothing is cached.
TEST(PermissionsTest, ReadsTheThreeChecksInOrderAfreshEachTime) {
  fake::FakePermissions permissions;
  permissions.set_accessibility_trusted(true);
  permissions.set_screen_capture_access(true);
  EXPECT_EQ(read_permissions(permissions), (MacPermissions{true, false, true}));
  EXPECT_THAT(permissions.permission_calls(), ElementsAre("accessibility", "input-monitoring", "screen-recording"));

  permissions.set_listen_event_access(true);
  EXPECT_TRUE(read_permissions(permissions).input_monitoring);
}

TEST(PermissionsTest, RequestsAnswerWhetherAccessIsGivenNow) {
  fake::FakePermissions scripted;
  // The requests go through the Permissions base reference, so the fake's overrides are reached
  // virtually.
  Permissions& permissions = scripted;
  scripted.set_accessibility_trusted(true);
  EXPECT_TRUE(permissions.request_accessibility_trust());
  EXPECT_FALSE(permissions.request_listen_event_access());
  EXPECT_FALSE(permissions.request_screen_capture_access());

  // Until requests are set to grant, a request only reports the current state. After a granting
  // request, later checks see the access too.
  scripted.set_requests_grant(true);
  EXPECT_TRUE(permissions.request_listen_event_access());
  EXPECT_TRUE(read_permissions(permissions).input_monitoring);
}

}  // namespace
}  // namespace capture_macos
