#include <gtest/gtest.h>

#include <future>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/permissions.hpp"
#include "capture_macos/timeouts.hpp"
#include "fixture.hpp"

#include <X11/Xlib.h>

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

// A recording lists the windows for each event the companion sends it, holding the capture
// display and waiting on the X server; the page's checks must not queue behind that. Here
// another client holds the server grabbed while a listing waits on it.
TEST(X11Permissions, TheChecksWaitNeitherOnTheServerNorOnAListing) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Permissions& permissions = *backend->permissions;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  XGrabServer(x);
  XSync(x, False);
  auto listing = std::async(std::launch::async, [&] {
    return backend->screen->shareable_content(timeouts::deadline_in(std::chrono::seconds(60))).has_value();
  });
  auto checked = std::async(std::launch::async, [&] { return read_permissions(permissions); });
  const bool answered = checked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  XUngrabServer(x);
  XSync(x, False);
  EXPECT_TRUE(answered) << "the checks waited for the grabbed server";
  EXPECT_EQ(checked.get(), (MacPermissions{true, true, true}));
  EXPECT_TRUE(listing.get());
  XCloseDisplay(x);
}

}  // namespace
}  // namespace capture_macos::x11
