/*
 * Stands in for screen capture in tests, with one mutex-guarded State behind three groups of
 * calls: shareable content, screenshots and the picker. Each query first records its arguments,
 * then waits out any configured delay against its deadline, then answers from a queue of scripted
 * results before falling back to the standing setup. Content can fail outright or count windows
 * down to removal; screenshots fall back to a frame generator fed a running call index; pickers
 * either complete at once or wait for release_picker. Callbacks and generators run outside the
 * lock so they can call back into the fake.
 */
#include "capture_macos/fake_screen_capture.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "capture_macos/error.hpp"
#include "wait_within.hpp"

namespace capture_macos::fake {
namespace {

// The pattern index n picks the frame: Still always uses 0, Changing uses the call index, and
// ChangingThenStill caps it at changes minus 1. For example, with changes 3, calls 0 to 4 give 0,
// 1, 2, 2, 2, and changes 0 acts as Still. Only the size from config is used.
FrameGenerator pattern_generator(FramePattern pattern, std::size_t changes) {
  return
      [pattern, changes](const StreamConfiguration& config, std::size_t call) -> base::Result<Screenshot, std::string> {
        std::size_t n = 0;
        if (pattern == FramePattern::Changing) n = call;
        if (pattern == FramePattern::ChangingThenStill) n = changes == 0 ? 0 : std::min(call, changes - 1);
        return Screenshot{config.width, config.height, pattern_pixels(config.width, config.height, n)};
      };
}

}  // namespace

// The filter carries its target, so screenshot can later record which window or display was asked
// for.
ContentFilterRef window_filter(std::uint32_t window_id, Rect content_rect, float scale) {
  return std::make_shared<FakeContentFilter>(WindowTarget{window_id}, content_rect, scale);
}

ContentFilterRef display_filter(std::uint32_t display_id, Rect content_rect, float scale) {
  return std::make_shared<FakeContentFilter>(DisplayTarget{display_id}, content_rect, scale);
}

PickerResult picked_window(std::uint32_t window_id, std::optional<std::int32_t> owner_pid, Rect content_rect,
                           float scale) {
  // A window pick has no display ids and exactly one window.
  return PickerResult{{}, {PickedWindow{window_id, owner_pid}}, window_filter(window_id, content_rect, scale)};
}

PickerResult picked_display(std::uint32_t display_id, Rect content_rect, float scale) {
  return PickerResult{{display_id}, {}, display_filter(display_id, content_rect, scale)};
}

std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, std::size_t n) {
  // The width is widened to size_t before multiplying, so a large width times height does not
  // overflow 32 bits. The casts below wrap each channel mod 256.
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::size_t at = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      out[at++] = static_cast<std::uint8_t>(x + n);
      out[at++] = static_cast<std::uint8_t>(y + 2 * n);
      // With n 2, the pixel at x 1, y 0 gets R 3, G 4, B 85 and A 255.
      out[at++] = static_cast<std::uint8_t>(n * 37 + 11);
      out[at++] = 255;
    }
  }
  return out;
}

struct FakeScreenCapture::State {
  mutable std::mutex mutex;

  ShareableContent content;
  std::optional<std::string> content_failure;
  std::deque<base::Result<ShareableContent, std::string>> queued_content;
  // Maps a window id to the number of successful content calls left before that window is dropped.
  std::map<std::uint32_t, std::size_t> closing_windows;
  milliseconds content_delay{0};
  std::size_t content_calls = 0;
  std::vector<Deadline> content_deadlines;

  FrameGenerator generator = pattern_generator(FramePattern::Still, 0);
  // Call index passed to the generator; it is reset whenever the generator changes.
  std::size_t generator_calls = 0;
  std::deque<base::Result<Screenshot, std::string>> queued_shots;
  milliseconds shot_delay{0};
  std::vector<ScreenshotCall> shot_calls;

  std::deque<PickerOutcome> outcomes;
  bool hold_picker = false;
  std::deque<PickerCompletion> waiting_pickers;
  std::vector<PickerConfiguration> picker_configs;
};

FakeScreenCapture::FakeScreenCapture() : state_(std::make_unique<State>()) {}
FakeScreenCapture::~FakeScreenCapture() = default;

// --- shareable content

void FakeScreenCapture::set_content(ShareableContent content) {
  const std::lock_guard lock(state_->mutex);
  state_->content = std::move(content);
  // Clears a standing failure but leaves queued answers and scheduled closes in place.
  state_->content_failure.reset();
}

ShareableContent FakeScreenCapture::content() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content;
}

void FakeScreenCapture::upsert_window(const WindowInfo& window) {
  const std::lock_guard lock(state_->mutex);
  auto& windows = state_->content.windows;
  const auto found = std::find_if(windows.begin(), windows.end(),
                                  [&](const WindowInfo& w) { return w.window_id == window.window_id; });
  if (found == windows.end()) {
    // A new id is appended, while a known id is replaced in place and keeps its position.
    windows.push_back(window);
  } else {
    *found = window;
  }
}

void FakeScreenCapture::remove_window(std::uint32_t window_id) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->content.windows, [&](const WindowInfo& w) { return w.window_id == window_id; });
}

void FakeScreenCapture::upsert_display(const DisplayInfo& display) {
  const std::lock_guard lock(state_->mutex);
  auto& displays = state_->content.displays;
  const auto found = std::find_if(displays.begin(), displays.end(),
                                  [&](const DisplayInfo& d) { return d.display_id == display.display_id; });
  if (found == displays.end()) {
    displays.push_back(display);
  } else {
    *found = display;
  }
}

void FakeScreenCapture::remove_display(std::uint32_t display_id) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->content.displays, [&](const DisplayInfo& d) { return d.display_id == display_id; });
}

void FakeScreenCapture::close_window_after(std::uint32_t window_id, std::size_t calls) {
  if (calls == 0) {
    // Zero removes the window at once. This returns before taking the lock because remove_window
    // locks the mutex itself, and the mutex is not recursive.
    remove_window(window_id);
    return;
  }
  const std::lock_guard lock(state_->mutex);
  // Rescheduling the same window replaces its remaining count.
  state_->closing_windows[window_id] = calls;
}

void FakeScreenCapture::fail_content(std::string text) {
  const std::lock_guard lock(state_->mutex);
  state_->content_failure = std::move(text);
}

void FakeScreenCapture::queue_content(base::Result<ShareableContent, std::string> answer) {
  const std::lock_guard lock(state_->mutex);
  state_->queued_content.push_back(std::move(answer));
}

void FakeScreenCapture::set_content_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->content_delay = delay;
}

std::size_t FakeScreenCapture::content_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content_calls;
}

std::vector<Deadline> FakeScreenCapture::content_deadlines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content_deadlines;
}

base::Result<ShareableContent, std::string> FakeScreenCapture::shareable_content(Deadline deadline) {
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->content_calls;
    // The call and its deadline are recorded before the delay, so calls that time out are counted
    // too.
    state_->content_deadlines.push_back(deadline);
    delay = state_->content_delay;
  }
  if (!detail::wait_within(delay, deadline)) {
    // On timeout, neither the queue nor the close countdowns are touched.
    return base::fail(std::string(kShareableContentTimedOut));
  }

  auto& s = *state_;
  const std::lock_guard lock(s.mutex);
  // Queued answers come before a standing failure and before the live content, and they do not
  // count down closing windows.
  if (!s.queued_content.empty()) {
    auto answer = std::move(s.queued_content.front());
    s.queued_content.pop_front();
    return answer;
  }
  if (s.content_failure) return base::fail(*s.content_failure);
  // The answer is copied before the countdown, so the call that brings a count to zero still lists
  // that window, and the next call does not.
  ShareableContent answer = s.content;
  for (auto it = s.closing_windows.begin(); it != s.closing_windows.end();) {
    if (--it->second == 0) {
      const std::uint32_t id = it->first;
      std::erase_if(s.content.windows, [&](const WindowInfo& w) { return w.window_id == id; });
      it = s.closing_windows.erase(it);
    } else {
      ++it;
    }
  }
  return answer;
}

// --- screenshots

void FakeScreenCapture::set_frames(FramePattern pattern, std::size_t changes) {
  // Like set_frame_generator, this restarts the call index, so a new pattern begins at frame 0.
  set_frame_generator(pattern_generator(pattern, changes));
}

void FakeScreenCapture::set_frame_generator(FrameGenerator generator) {
  const std::lock_guard lock(state_->mutex);
  state_->generator = std::move(generator);
  state_->generator_calls = 0;
}

void FakeScreenCapture::queue_screenshot(base::Result<Screenshot, std::string> answer) {
  const std::lock_guard lock(state_->mutex);
  state_->queued_shots.push_back(std::move(answer));
}

void FakeScreenCapture::set_screenshot_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->shot_delay = delay;
}

std::vector<ScreenshotCall> FakeScreenCapture::screenshot_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->shot_calls;
}

base::Result<Screenshot, std::string> FakeScreenCapture::screenshot(const ContentFilterRef& filter,
                                                                    const StreamConfiguration& config,
                                                                    Deadline deadline) {
  // Null or non-fake filters are recorded with no target.
  std::optional<MacCaptureTarget> target;
  if (const auto* fake = dynamic_cast<const FakeContentFilter*>(filter.get())) {
    target = fake->target();
  }
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    state_->shot_calls.push_back(ScreenshotCall{target, config, deadline});
    delay = state_->shot_delay;
  }
  if (!detail::wait_within(delay, deadline)) {
    // A timed-out shot consumes no queued answer and does not advance the call index.
    return base::fail(std::string("screenshot timed out"));
  }

  FrameGenerator generator;
  std::size_t call = 0;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->queued_shots.empty()) {
      auto answer = std::move(state_->queued_shots.front());
      state_->queued_shots.pop_front();
      return answer;
    }
    generator = state_->generator;
    // The index is taken under the lock, so concurrent shots get distinct indices; the generator
    // copy then runs without the lock.
    call = state_->generator_calls++;
  }
  return generator(config, call);
}

// --- picker

void FakeScreenCapture::queue_picker_outcome(PickerOutcome outcome) {
  const std::lock_guard lock(state_->mutex);
  state_->outcomes.push_back(std::move(outcome));
}

void FakeScreenCapture::hold_picker(bool hold) {
  const std::lock_guard lock(state_->mutex);
  state_->hold_picker = hold;
}

bool FakeScreenCapture::release_picker() {
  PickerCompletion done;
  // With no outcome queued, the released picker completes as cancelled.
  PickerOutcome outcome = PickerCancelled{};
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->waiting_pickers.empty()) return false;
    done = std::move(state_->waiting_pickers.front());
    state_->waiting_pickers.pop_front();
    if (!state_->outcomes.empty()) {
      outcome = std::move(state_->outcomes.front());
      state_->outcomes.pop_front();
    }
  }
  // The completion runs outside the lock so it may call back into the fake.
  done(std::move(outcome));
  return true;
}

std::size_t FakeScreenCapture::waiting_pickers() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiting_pickers.size();
}

std::vector<PickerConfiguration> FakeScreenCapture::picker_configurations() const {
  const std::lock_guard lock(state_->mutex);
  return state_->picker_configs;
}

void FakeScreenCapture::present_picker(const PickerConfiguration& config, PickerCompletion done) {
  PickerOutcome outcome = PickerCancelled{};
  {
    const std::lock_guard lock(state_->mutex);
    // The configuration is recorded whether or not the picker is held.
    state_->picker_configs.push_back(config);
    if (state_->hold_picker) {
      // A held picker takes no outcome now; release_picker takes the oldest queued outcome at
      // release time.
      state_->waiting_pickers.push_back(std::move(done));
      return;
    }
    if (!state_->outcomes.empty()) {
      outcome = std::move(state_->outcomes.front());
      state_->outcomes.pop_front();
    }
  }
  // When not held, the completion runs on the caller's thread before present_picker returns.
  done(std::move(outcome));
}

}  // namespace capture_macos::fake
