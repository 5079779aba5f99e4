/*
 * Tests drive the fake backend through its public calls and check the answers it gives back. They
 * cover screenshot frame patterns, queued shareable-content answers with a scheduled window close,
 * held picker completions, and element hit testing with an override. Each test builds its own
 * backend, so no state carries between tests.
 */
#include "capture_macos/fake_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace capture_macos::fake {
namespace {

// Takes a 4 by 2 shot with a null filter and no deadline; a failed answer comes back as an empty
// byte vector.
std::vector<std::uint8_t> shot(FakeBackend& backend) {
  auto answer = backend.screenshot(nullptr, StreamConfiguration{4, 2}, Deadline::max());
  return answer ? *answer->rgba : std::vector<std::uint8_t>{};
}

TEST(FakeBackendTest, FramePatterns) {
  FakeBackend backend;
  const auto first = shot(backend);
  // 4 by 2 pixels at 4 bytes per pixel gives 32 bytes.
  EXPECT_EQ(first.size(), 4U * 2 * 4);
  EXPECT_EQ(shot(backend), first);  // still by default

  backend.set_frames(FramePattern::Changing);
  auto previous = shot(backend);
  for (int i = 0; i < 3; ++i) {
    const auto next = shot(backend);
    EXPECT_NE(next, previous);
    previous = next;
  }

  // With changes set to 3 the pattern index runs 0, 1, 2 and then stays at 2, so the first three
  // shots differ and later shots repeat the third.
  backend.set_frames(FramePattern::ChangingThenStill, 3);
  const auto a = shot(backend);
  const auto b = shot(backend);
  const auto c = shot(backend);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(shot(backend), c);
  EXPECT_EQ(shot(backend), c);
}

TEST(FakeBackendTest, QueuedContentComesFirstAndWindowsCloseOnCue) {
  FakeBackend backend;
  backend.upsert_window({7, {0, 0, 10, 10}, 500});
  // The queued failure is answered first, and that call does not count toward closing window 7.
  backend.queue_content(base::fail(std::string("busy")));
  backend.close_window_after(7, 2);
  EXPECT_EQ(backend.shareable_content(Deadline::max()).error(), "busy");
  // Only successful calls count down from 2; the call that reaches zero still lists the window
  // because the answer is copied before removal, so only the fourth call sees it gone.
  EXPECT_EQ(backend.shareable_content(Deadline::max())->windows.size(), 1U);
  EXPECT_EQ(backend.shareable_content(Deadline::max())->windows.size(), 1U);
  EXPECT_TRUE(backend.shareable_content(Deadline::max())->windows.empty());
}

TEST(FakeBackendTest, HeldPickersCompleteOnRelease) {
  FakeBackend backend;
  backend.hold_picker(true);
  backend.queue_picker_outcome(picked_display(3, {0, 0, 100, 100}, 2));
  int completions = 0;
  std::optional<PickerOutcome> got;
  // The picker is held, so the completion is stored instead of run, though the configuration is
  // still recorded.
  backend.present_picker({{PickerMode::SingleDisplay}, {"app.id"}, false}, [&](PickerOutcome o) {
    ++completions;
    got = std::move(o);
  });
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(backend.waiting_pickers(), 1U);
  // The first release runs the stored completion with the queued display outcome; the second finds
  // nothing waiting.
  EXPECT_TRUE(backend.release_picker());
  EXPECT_FALSE(backend.release_picker());
  ASSERT_EQ(completions, 1);
  const auto& result = std::get<PickerResult>(*got);
  EXPECT_EQ(result.display_ids, std::vector<std::uint32_t>{3});
  EXPECT_FLOAT_EQ(result.filter->point_pixel_scale(), 2);
  EXPECT_EQ(backend.picker_configurations().at(0).excluded_bundle_ids,
            std::vector<std::string>{"app.id"});
}

TEST(FakeBackendTest, HitTestingPrefersTheLatestElementUnlessOverridden) {
  FakeBackend backend;
  FakeElement window;
  window.frame = Rect{0, 0, 100, 100};
  FakeElement button;
  button.frame = Rect{10, 10, 5, 5};
  backend.add_element("window", window);
  // Both frames contain (12, 12), and the test expects the later-added button there and the window
  // alone at (50, 50).
  backend.add_element("button", button);
  const auto sw = backend.system_wide_element(Deadline::max());
  EXPECT_EQ(backend.element_at_position(sw, 12, 12, Deadline::max())->identity(), "button");
  EXPECT_EQ(backend.element_at_position(sw, 50, 50, Deadline::max())->identity(), "window");
  backend.set_element_at_override("window");
  EXPECT_EQ(backend.element_at_position(sw, 12, 12, Deadline::max())->identity(), "window");
  // An empty override is expected to make the lookup return null instead of falling back to hit
  // testing.
  backend.set_element_at_override("");
  EXPECT_EQ(backend.element_at_position(sw, 12, 12, Deadline::max()), nullptr);
}

}  // namespace
}  // namespace capture_macos::fake
