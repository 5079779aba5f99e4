#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_macos/backend.hpp"
#include "capture_macos/event_monitor.hpp"
#include "capture_macos/selection.hpp"

// A scripted backend for tests of everything above the capture layer. Every answer comes
// from the script; every call is recorded. Thread-safe: the worker, the input tap's thread
// and the test may use it at once.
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
PickerResult picked_window(std::uint32_t window_id, std::optional<std::int32_t> owner_pid,
                           Rect content_rect, float scale = 1.0F);
PickerResult picked_display(std::uint32_t display_id, Rect content_rect, float scale = 1.0F);

// Still: every screenshot shows the same picture. Changing: each one differs from the one
// before. ChangingThenStill: the first `changes` screenshots differ, the rest repeat the
// last of them.
enum class FramePattern : std::uint8_t { Still, Changing, ChangingThenStill };

// The RGBA picture number `n` of the patterns, at a size: it differs in every pixel from
// picture n - 1.
std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, std::size_t n);

// Answers one screenshot request; `call` counts screenshots from 0.
using FrameGenerator = std::function<base::Result<Screenshot, std::string>(
    const StreamConfiguration& config, std::size_t call)>;

// One element of the scripted accessibility tree. Lists hold element keys; a key that names
// no element comes out as a null handle.
struct FakeElement {
  std::optional<std::int32_t> pid;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Rect> frame;  // answers AXPosition and AXSize
  std::vector<std::string> windows;
  std::vector<std::string> children;
  // Answers that win over the fields above, e.g. AxOtherValue for a wrongly typed value or
  // monostate for a failing call.
  std::map<std::string, AxValue, std::less<>> overrides;
  // Every call on this element takes this long (a busy application), within the deadline.
  milliseconds delay{0};
};

struct ScreenshotCall {
  std::optional<MacCaptureTarget> target;  // none for a filter the fake did not make
  StreamConfiguration config;
  Deadline deadline;
};

// One accessibility call: the element's key ("" for none) and what was asked: an
// attribute name, or "pid", "position", "application", "system-wide", "trusted".
struct AxCall {
  std::string element;
  std::string what;
  Deadline deadline;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // --- availability
  void set_unavailable_reason(std::optional<std::string> reason);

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

  // --- accessibility
  void set_accessibility_trusted(bool trusted);
  void add_element(const std::string& key, FakeElement element);  // adds or replaces
  void remove_element(const std::string& key);
  void set_application(std::int32_t pid, const std::string& key);
  void set_focused(std::optional<std::string> key);
  // Element at a point: the most recently added element whose frame holds the point
  // (edges included), unless an override is set: then that key (none if it names none).
  void set_element_at_override(std::optional<std::string> key);
  // The handle the fake hands out for `key`, e.g. for an AxValue override.
  [[nodiscard]] AxElementRef element(const std::string& key) const;
  // `prefix`0 … `prefix`(length-1), each the only child of the one before; answers keys.
  std::vector<std::string> add_chain(const std::string& prefix, std::size_t length,
                                     const FakeElement& model);
  // `count` children `prefix`0 … appended to `parent`'s children; answers their keys.
  std::vector<std::string> add_children(const std::string& parent, const std::string& prefix,
                                        std::size_t count, const FakeElement& model);
  [[nodiscard]] std::vector<AxCall> ax_calls() const;
  void clear_ax_calls();

  // --- input tap
  void queue_input(const RawInputEvent& event);
  // True once every queued event has been handed to a running tap and handled.
  bool wait_inputs_delivered(milliseconds limit);
  void fail_tap_creation(std::optional<std::string> text);
  void fail_tap_attach(std::optional<std::string> text);
  void set_tap_creation_delay(milliseconds delay);
  void block_tap_creation(bool block);     // creation waits while blocked
  void hang_tap_slices(bool hang);         // slices ignore their time limit while hung
  bool wait_tap_hung(milliseconds limit);  // true once a slice is held by the hang
  [[nodiscard]] std::size_t live_taps() const;
  [[nodiscard]] std::size_t taps_created() const;
  [[nodiscard]] std::size_t tap_enables() const;
  bool wait_live_taps(std::size_t count, milliseconds limit);

  // --- permissions
  void set_listen_event_access(bool granted);
  void set_screen_capture_access(bool granted);
  void set_requests_grant(bool grant);  // a request turns its consent on
  // "accessibility", "input-monitoring", "screen-recording" for checks; "request-" before
  // them for requests.
  [[nodiscard]] std::vector<std::string> permission_calls() const;

  // --- Backend
  [[nodiscard]] std::optional<std::string> unavailable_reason() const override;
  base::Result<ShareableContent, std::string> shareable_content(Deadline deadline) override;
  base::Result<Screenshot, std::string> screenshot(const ContentFilterRef& filter,
                                                   const StreamConfiguration& config,
                                                   Deadline deadline) override;
  void present_picker(const PickerConfiguration& config, PickerCompletion done) override;
  bool accessibility_trusted(Deadline deadline) override;
  AxElementRef system_wide_element(Deadline deadline) override;
  AxElementRef application_element(std::int32_t pid, Deadline deadline) override;
  AxElementRef element_at_position(const AxElementRef& system_wide, float x, float y,
                                   Deadline deadline) override;
  AxValue attribute(const AxElementRef& element, std::string_view name, Deadline deadline) override;
  std::optional<std::int32_t> element_pid(const AxElementRef& element, Deadline deadline) override;
  base::Result<std::unique_ptr<InputTap>, std::string> create_input_tap() override;
  bool listen_event_access(Deadline deadline) override;
  bool screen_capture_access(Deadline deadline) override;
  bool request_accessibility_trust() override;
  bool request_listen_event_access() override;
  bool request_screen_capture_access() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Records every input it is sent; can play a worker that has gone.
class RecordingSink final : public InputSink {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Input> inputs;
    bool receiver_gone = false;
    bool sink_dropped = false;
  };

  explicit RecordingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~RecordingSink() override;
  bool send(const Input& input) override;

 private:
  std::shared_ptr<Log> log_;
};

// Waits until `log` holds at least `count` inputs.
bool wait_inputs(RecordingSink::Log& log, std::size_t count, milliseconds limit);

}  // namespace capture_macos::fake
