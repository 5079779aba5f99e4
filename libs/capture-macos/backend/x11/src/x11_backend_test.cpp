/*
 * Checks that select_backends picks the X11 backend on a working display and null backends with a
 * reason otherwise. Also checks that calls given a deadline already passed return at once without
 * an answer, while the same calls with time left succeed.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_macos/permissions.hpp"
#include "capture_macos/timeouts.hpp"
#include "capture_macos/x11_backend.hpp"
#include "fixture.hpp"

namespace capture_macos::x11 {
namespace {

using namespace test_support;

TEST(X11BackendSelection, TheX11BackendServesWhereItCanAndTheNullOneSaysWhyNot) {
  const auto here = select_backends();
  ASSERT_TRUE(here.screen && here.accessibility && here.input && here.permissions);
  EXPECT_EQ(here.permissions->unavailable_reason(), std::nullopt);
  EXPECT_TRUE(dynamic_cast<X11ScreenCapture*>(here.screen.get()) != nullptr);

  const auto elsewhere = X11Backends::open(":4242");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "cannot open X display :4242");

  // DISPLAY is unset so the open fails and the null backends must stand in; it is put back before
  // any assertion, so a failed ASSERT cannot leave later tests without a display.
  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  const auto none = select_backends();
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(none.screen && none.accessibility && none.input && none.permissions);
  EXPECT_EQ(none.permissions->unavailable_reason(), "DISPLAY is not set");
  EXPECT_FALSE(read_permissions(*none.permissions).screen_recording);
}

TEST(X11Deadlines, ACallWhoseTimeHasPassedAnswersAtOnce) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  const Deadline soon = timeouts::deadline_in(timeouts::kShareableContent);
  // One second ago, so already passed: each call given it is expected to fail or come back with no
  // value.
  const Deadline past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(backend->screen->shareable_content(past));
  auto content = backend->screen->shareable_content(soon);
  ASSERT_TRUE(content);
  auto filter = backend->screen->display_filter(content->displays[0].display_id);
  ASSERT_TRUE(filter);
  EXPECT_FALSE(backend->screen->screenshot(*filter, {100, 100}, past));
  EXPECT_FALSE(backend->permissions->accessibility_trusted(past));
  // Even with the element fetched past its deadline, asking for its focused element must yield no
  // value (monostate) rather than block.
  const auto system = backend->accessibility->system_wide_element(past);
  EXPECT_TRUE(
      std::holds_alternative<std::monostate>(backend->accessibility->attribute(system, ax::kFocusedUIElement, past)));
}

}  // namespace
}  // namespace capture_macos::x11
