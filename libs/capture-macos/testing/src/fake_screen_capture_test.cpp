/*
 * Tests the fake screen capture in three areas: the frame patterns its screenshots follow, the
 * queued shareable-content answers and scheduled window closes, and held pickers that complete
 * only when released. Each test builds its own fake, so no state carries over from one test to the
 * next.
 */
#include "capture_macos/fake_screen_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace capture_macos::fake {
namespace {

// Takes a 4 by 2 screenshot with no filter and no time limit, then copies out its RGBA bytes. A
// failed screenshot gives an empty vector, which cannot equal the 32-byte frame checked below.
std::vector<std::uint8_t> shot(FakeScreenCapture& screen) {
  auto answer = screen.screenshot(nullptr, StreamConfiguration{4, 2}, Deadline::max());
  return answer ? *answer->rgba : std::vector<std::uint8_t>{};
}

TEST(FakeScreenCaptureTest, FramePatterns) {
  FakeScreenCapture screen;
  const auto first = shot(screen);
  // 4 pixels wide times 2 high times 4 bytes per pixel gives 32 bytes.
  EXPECT_EQ(first.size(), 4U * 2 * 4);
  EXPECT_EQ(shot(screen), first);  // still by default

  screen.set_frames(FramePattern::Changing);
  auto previous = shot(screen);
  for (int i = 0; i < 3; ++i) {
    const auto next = shot(screen);
    EXPECT_NE(next, previous);
    previous = next;
  }

  // With a count of 3, the first three shots differ from one another, and every later shot repeats
  // the third.
  screen.set_frames(FramePattern::ChangingThenStill, 3);
  const auto a = shot(screen);
  const auto b = shot(screen);
  const auto c = shot(screen);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ(shot(screen), c);
  EXPECT_EQ(shot(screen), c);
}

TEST(FakeScreenCaptureTest, QueuedContentComesFirstAndWindowsCloseOnCue) {
  FakeScreenCapture screen;
  screen.upsert_window({7, {0, 0, 10, 10}, 500});
  screen.queue_content(base::fail(std::string("busy")));
  // As the checks below show, the queued failure is answered first. Window 7 then appears in the
  // next two answers and is gone from the one after.
  screen.close_window_after(7, 2);
  EXPECT_EQ(screen.shareable_content(Deadline::max()).error(), "busy");
  EXPECT_EQ(screen.shareable_content(Deadline::max())->windows.size(), 1U);
  EXPECT_EQ(screen.shareable_content(Deadline::max())->windows.size(), 1U);
  EXPECT_TRUE(screen.shareable_content(Deadline::max())->windows.empty());
}

TEST(FakeScreenCaptureTest, HeldPickersCompleteOnRelease) {
  FakeScreenCapture screen;
  screen.hold_picker(true);
  screen.queue_picker_outcome(picked_display(3, {0, 0, 100, 100}, 2));
  int completions = 0;
  std::optional<PickerOutcome> got;
  // The picker is held, so the callback must not run until release_picker. The excluded "app.id"
  // should be recorded by picker_configurations.
  screen.present_picker({{PickerMode::SingleDisplay}, {"app.id"}, false}, [&](PickerOutcome o) {
    ++completions;
    got = std::move(o);
  });
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(screen.waiting_pickers(), 1U);
  // This completes the one waiting picker; a second release finds none waiting and returns false.
  EXPECT_TRUE(screen.release_picker());
  EXPECT_FALSE(screen.release_picker());
  ASSERT_EQ(completions, 1);
  const auto& result = std::get<PickerResult>(*got);
  EXPECT_EQ(result.display_ids, std::vector<std::uint32_t>{3});
  // The outcome was queued with a scale of 2, which the resulting filter reports.
  EXPECT_FLOAT_EQ(result.filter->point_pixel_scale(), 2);
  EXPECT_EQ(screen.picker_configurations().at(0).excluded_bundle_ids, std::vector<std::string>{"app.id"});
}

}  // namespace
}  // namespace capture_macos::fake
