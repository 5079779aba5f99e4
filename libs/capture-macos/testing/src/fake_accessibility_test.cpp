/*
 * Checks that a point goes to the newest element whose frame holds it, and that an override
 * answers its own key regardless of frames.
 */
#include "capture_macos/fake_accessibility.hpp"

#include <gtest/gtest.h>

namespace capture_macos::fake {
namespace {

TEST(FakeAccessibilityTest, HitTestingPrefersTheLatestElementUnlessOverridden) {
  FakeAccessibility tree;
  FakeElement window;
  window.frame = Rect{0, 0, 100, 100};
  FakeElement button;
  button.frame = Rect{10, 10, 5, 5};
  tree.add_element("window", window);
  tree.add_element("button", button);
  const auto sw = tree.system_wide_element(Deadline::max());
  EXPECT_EQ(tree.element_at_position(sw, 12, 12, Deadline::max())->identity(), "button");
  EXPECT_EQ(tree.element_at_position(sw, 50, 50, Deadline::max())->identity(), "window");
  tree.set_element_at_override("window");
  EXPECT_EQ(tree.element_at_position(sw, 12, 12, Deadline::max())->identity(), "window");
  // An empty key names no element, so the override yields null rather than falling back to frames.
  tree.set_element_at_override("");
  EXPECT_EQ(tree.element_at_position(sw, 12, 12, Deadline::max()), nullptr);
}

}  // namespace
}  // namespace capture_macos::fake
