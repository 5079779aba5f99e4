#include <gtest/gtest.h>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/permissions.hpp"
#include "fixture.hpp"

namespace capture_macos::x11 {
namespace {

using namespace test_support;

TEST(X11Permissions, TheChecksReadTheSession) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Permissions& permissions = *backend->permissions;
  EXPECT_EQ(read_permissions(permissions), (MacPermissions{true, true, true}));
  EXPECT_TRUE(permissions.request_accessibility_trust());
  EXPECT_TRUE(permissions.request_listen_event_access());
  EXPECT_TRUE(permissions.request_screen_capture_access());

  // Accessibility switched off for the session: no more trust, no more elements.
  const auto set_enabled = [](bool on) {
    return run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                std::string("variant:boolean:") + (on ? "true" : "false")});
  };
  ASSERT_TRUE(set_enabled(false));
  EXPECT_FALSE(read_permissions(permissions).accessibility);
  EXPECT_FALSE(semantic_target_at(backend->backends(), 10, 10));
  ASSERT_TRUE(set_enabled(true));
  EXPECT_TRUE(read_permissions(permissions).accessibility);

  // The user's request turns the switch on, and the check that follows reads it.
  ASSERT_TRUE(set_enabled(false));
  EXPECT_TRUE(permissions.request_accessibility_trust());
  EXPECT_TRUE(read_permissions(permissions).accessibility);
}

}  // namespace
}  // namespace capture_macos::x11
