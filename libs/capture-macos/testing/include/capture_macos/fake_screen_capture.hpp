#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_macos/backend/screen_capture.hpp"
#include "capture_macos/selection.hpp"

namespace capture_macos::fake {

using std::chrono::milliseconds;

// The filter the fake hands out names its target, so screenshots know what they show.
class FakeContentFilter final : public ContentFilter {
 public:
  FakeContentFilter(MacCaptureTarget target, Rect content_rect, float point_pixel_scale)
      : target_(target), content_rect_(content_rect), scale_(point_pixel_scale) {}
  [[nodiscard]] const MacCaptureTarget& target() const { return target_; }
  [[nodiscard]] Rect content_rect() const override { return content_rect_; }
  [[nodiscard]] float point_pixel_scale() const override { return scale_; }

 private:
  MacCaptureTarget target_;
  Rect content_rect_;
  float scale_;
};

ContentFilterRef window_filter(std::uint32_t window_id, Rect content_rect, float scale = 1.0F);
ContentFilterRef display_filter(std::uint32_t display_id, Rect content_rect, float scale = 1.0F);

// Picker answers for the two target kinds.
PickerResult picked_window(std::uint32_t window_id, std::optional<std::int32_t> owner_pid, Rect content_rect,
                           float scale = 1.0F);
PickerResult picked_display(std::uint32_t display_id, Rect content_rect, float scale = 1.0F);

// Still: every screenshot shows the same picture. Changing: each one differs from the one
// before. ChangingThenStill: the first `changes` screenshots differ, the rest repeat the
// last of them.
enum class FramePattern : std::uint8_t { Still, Changing, ChangingThenStill };

// The RGBA picture number `n` of the patterns, at a size: it differs in every pixel from
// picture n - 1.
std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, std::size_t n);

// Answers one screenshot request; `call` counts screenshots from 0.
using FrameGenerator =
    std::function<base::Result<Screenshot, std::string>(const StreamConfiguration& config, std::size_t call)>;

struct ScreenshotCall {
  std::optional<MacCaptureTarget> target;  // none for a filter the fake did not make
  StreamConfiguration config;
  Deadline deadline;
};

// A scripted screen-capture service: every answer comes from the script, every call is
// recorded. Thread-safe.
class FakeScreenCapture final : public ScreenCapture {
 public:
  FakeScreenCapture();
  ~FakeScreenCapture() override;
  FakeScreenCapture(const FakeScreenCapture&) = delete;
  FakeScreenCapture& operator=(const FakeScreenCapture&) = delete;

  // --- shareable content: queued answers first, one per call, then the steady content
  void set_content(ShareableContent content);
  [[nodiscard]] ShareableContent content() const;
  void upsert_window(const WindowInfo& window);
  void remove_window(std::uint32_t window_id);  // the target closes
  void upsert_display(const DisplayInfo& display);
  void remove_display(std::uint32_t display_id);
  // The window disappears once `calls` more content requests have been answered.
  void close_window_after(std::uint32_t window_id, std::size_t calls);
  void fail_content(std::string text);  // every steady answer fails until set_content
  void queue_content(base::Result<ShareableContent, std::string> answer);
  void set_content_delay(milliseconds delay);
  [[nodiscard]] std::size_t content_calls() const;
  [[nodiscard]] std::vector<Deadline> content_deadlines() const;

  // --- screenshots: queued answers first, then the generator (default: a still pattern
  // at the requested size)
  void set_frames(FramePattern pattern, std::size_t changes = 0);
  void set_frame_generator(FrameGenerator generator);
  void queue_screenshot(base::Result<Screenshot, std::string> answer);
  void set_screenshot_delay(milliseconds delay);
  [[nodiscard]] std::vector<ScreenshotCall> screenshot_calls() const;

  // --- picker: queued outcomes in order, then cancelled
  void queue_picker_outcome(PickerOutcome outcome);
  // While held, presentations wait until release_picker completes them, oldest first.
  void hold_picker(bool hold);
  bool release_picker();  // false when no presentation is waiting
  [[nodiscard]] std::size_t waiting_pickers() const;
  [[nodiscard]] std::vector<PickerConfiguration> picker_configurations() const;

  // --- ScreenCapture
  base::Result<ShareableContent, std::string> shareable_content(Deadline deadline) override;
  base::Result<Screenshot, std::string> screenshot(const ContentFilterRef& filter, const StreamConfiguration& config,
                                                   Deadline deadline) override;
  void present_picker(const PickerConfiguration& config, PickerCompletion done) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace capture_macos::fake
