/*
 * Serves screen capture, the picker, accessibility, input taps and permissions from one State,
 * guarded by one mutex and one condition variable that the wait_* helpers block on. Setters change
 * the script. Each service call first records what it was asked, then answers from queued answers
 * before steady settings. Delays are slept with the mutex released and cut short at the caller's
 * deadline. The State is held by shared_ptr so that input taps made here keep it alive after the
 * backend goes. RecordingSink and wait_inputs give tests a log of the inputs a worker would
 * forward.
 */
#include "capture_macos/fake_backend.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace capture_macos::fake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSystemWideKey = "<system-wide>";

class FakeAxElement final : public AxElement {
 public:
  explicit FakeAxElement(std::string key) : key_(std::move(key)) {}
  [[nodiscard]] std::string identity() const override { return key_; }
  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
};

AxElementRef handle(const std::string& key) { return std::make_shared<FakeAxElement>(key); }

std::string key_of(const AxElementRef& element) {
  const auto* fake = dynamic_cast<const FakeAxElement*>(element.get());
  return fake == nullptr ? std::string() : fake->key();
}

// Sleeps for `delay` if the deadline allows it; otherwise until the deadline, answering
// false: the backend gave up in time, as a real one must.
bool wait_within(milliseconds delay, Deadline deadline) {
  if (delay.count() <= 0) return true;
  const auto until = Clock::now() + delay;
  if (until <= deadline) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::this_thread::sleep_until(deadline);
  return false;
}

bool frame_holds(const Rect& r, float x, float y) {
  return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

// Picks the picture number per call: Still always 0, Changing the call number, ChangingThenStill
// the call number capped at changes - 1. Example: changes 3 gives pictures 0, 1, 2, 2, 2 for calls
// 0 to 4; changes 0 acts like Still.
FrameGenerator pattern_generator(FramePattern pattern, std::size_t changes) {
  return [pattern, changes](const StreamConfiguration& config,
                            std::size_t call) -> base::Result<Screenshot, std::string> {
    std::size_t n = 0;
    if (pattern == FramePattern::Changing) n = call;
    if (pattern == FramePattern::ChangingThenStill)
      n = changes == 0 ? 0 : std::min(call, changes - 1);
    // The picture takes its size from the requested configuration, so any requested width and
    // height is honoured.
    return Screenshot{config.width, config.height, pattern_pixels(config.width, config.height, n)};
  };
}

}  // namespace

struct FakeBackend::State {
  mutable std::mutex mutex;
  std::condition_variable changed;

  std::optional<std::string> unavailable;

  ShareableContent content;
  std::optional<std::string> content_failure;
  std::deque<base::Result<ShareableContent, std::string>> queued_content;
  // Window id to the number of steady content answers left before that window is removed.
  std::map<std::uint32_t, std::size_t> closing_windows;
  milliseconds content_delay{0};
  std::size_t content_calls = 0;
  std::vector<Deadline> content_deadlines;

  FrameGenerator generator = pattern_generator(FramePattern::Still, 0);
  // Counts generator calls only; queued screenshots do not advance it, and a new generator
  // restarts it at 0.
  std::size_t generator_calls = 0;
  std::deque<base::Result<Screenshot, std::string>> queued_shots;
  milliseconds shot_delay{0};
  std::vector<ScreenshotCall> shot_calls;

  std::deque<PickerOutcome> outcomes;
  bool hold_picker = false;
  // Completions parked while the picker is held, oldest first.
  std::deque<PickerCompletion> waiting_pickers;
  std::vector<PickerConfiguration> picker_configs;

  bool trusted = false;
  std::map<std::string, FakeElement, std::less<>> elements;
  std::vector<std::string> insertion_order;
  std::map<std::int32_t, std::string> applications;
  std::optional<std::string> focused;
  std::optional<std::optional<std::string>> at_override;
  std::vector<AxCall> ax_calls;

  std::deque<RawInputEvent> inputs;
  // Events popped by a tap whose handler has not yet returned; wait_inputs_delivered needs this at
  // 0 as well as an empty queue.
  std::size_t inputs_in_flight = 0;
  std::optional<std::string> tap_create_failure;
  std::optional<std::string> tap_attach_failure;
  milliseconds tap_delay{0};
  bool block_create = false;
  bool hang_slices = false;
  // Slices parked by hang_slices right now; wait_tap_hung waits for it to exceed 0.
  std::size_t hung_slices = 0;
  // Raised by create_input_tap and lowered by each tap's destructor.
  std::size_t live_taps = 0;
  std::size_t taps_created = 0;
  std::size_t tap_enables = 0;

  bool listen = false;
  bool screen = false;
  bool requests_grant = false;
  std::vector<std::string> permission_calls;

  void record_ax(std::string element, std::string what, Deadline deadline) {
    ax_calls.push_back(AxCall{std::move(element), std::move(what), deadline});
  }

  // The element's scripted delay, or nothing when the key names no element.
  std::optional<milliseconds> element_delay(const std::string& key) const {
    const auto found = elements.find(key);
    if (found == elements.end()) return std::nullopt;
    return found->second.delay;
  }

  AxValue list_of(const std::vector<std::string>& keys) const {
    std::vector<AxElementRef> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(elements.contains(key) ? handle(key) : nullptr);
    return out;
  }
};

namespace {

// A tap sharing the backend's State: it fails attach when scripted, counts enables and hands out
// queued events one per slice.
class FakeInputTap final : public InputTap {
 public:
  explicit FakeInputTap(std::shared_ptr<FakeBackend::State> state) : state_(std::move(state)) {}

  // Lowers the live count and wakes wait_live_taps, so a test can see the tap being dropped.
  ~FakeInputTap() override {
    const std::lock_guard lock(state_->mutex);
    --state_->live_taps;
    state_->changed.notify_all();
  }

  base::Result<void, std::string> attach() override {
    const std::lock_guard lock(state_->mutex);
    if (state_->tap_attach_failure) return base::fail(*state_->tap_attach_failure);
    return {};
  }

  void enable() override {
    const std::lock_guard lock(state_->mutex);
    ++state_->tap_enables;
  }

  // While hung, a slice parks with no time limit; otherwise it delivers at most one queued event
  // and returns, or waits for one until `max` has passed. The loop rechecks everything after each
  // wake, so spurious wakeups lead back to the same checks and the same end time.
  void run_slice(milliseconds max,
                 const std::function<void(const RawInputEvent&)>& on_event) override {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto until = Clock::now() + max;
    while (true) {
      // The count is raised and notified before parking so wait_tap_hung sees it; after
      // hang_tap_slices(false) the slice continues with its original end time, which may already
      // be past.
      if (s.hang_slices) {
        ++s.hung_slices;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.hang_slices; });
        --s.hung_slices;
        continue;
      }
      if (!s.inputs.empty()) {
        const RawInputEvent event = s.inputs.front();
        s.inputs.pop_front();
        ++s.inputs_in_flight;
        // The handler runs without the mutex so it may call back into the backend, for example to
        // queue another input; the in-flight count keeps wait_inputs_delivered false until it
        // returns.
        lock.unlock();
        on_event(event);
        lock.lock();
        --s.inputs_in_flight;
        s.changed.notify_all();
        // One event per slice even when more are queued; the caller must run further slices to
        // drain the rest.
        return;
      }
      if (Clock::now() >= until) return;
      // queue_input notifies, so a new event ends this wait before the limit.
      s.changed.wait_until(lock, until);
    }
  }

 private:
  std::shared_ptr<FakeBackend::State> state_;
};

}  // namespace

// The fake filter carries its target, which screenshot copies into its ScreenshotCall.
ContentFilterRef window_filter(std::uint32_t window_id, Rect content_rect, float scale) {
  return std::make_shared<FakeContentFilter>(WindowTarget{window_id}, content_rect, scale);
}

ContentFilterRef display_filter(std::uint32_t display_id, Rect content_rect, float scale) {
  return std::make_shared<FakeContentFilter>(DisplayTarget{display_id}, content_rect, scale);
}

PickerResult picked_window(std::uint32_t window_id, std::optional<std::int32_t> owner_pid,
                           Rect content_rect, float scale) {
  // One picked window and no display, with a filter naming that window.
  return PickerResult{
      {}, {PickedWindow{window_id, owner_pid}}, window_filter(window_id, content_rect, scale)};
}

PickerResult picked_display(std::uint32_t display_id, Rect content_rect, float scale) {
  return PickerResult{{display_id}, {}, display_filter(display_id, content_rect, scale)};
}

std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, std::size_t n) {
  // std::size_t{width} makes the product size_t-wide, so large sizes do not wrap in 32-bit
  // arithmetic.
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::size_t at = 0;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // R is x + n, G is y + 2n and B is 37n + 11, each taken mod 256, and A is 255. Stepping n by
      // 1 changes R in every pixel, so picture n differs everywhere from n - 1. Example: pixel (0,
      // 0) is 0, 0, 11, 255 in picture 0 and 1, 2, 48, 255 in picture 1.
      out[at++] = static_cast<std::uint8_t>(x + n);
      out[at++] = static_cast<std::uint8_t>(y + 2 * n);
      out[at++] = static_cast<std::uint8_t>(n * 37 + 11);
      out[at++] = 255;
    }
  }
  return out;
}

FakeBackend::FakeBackend() : state_(std::make_shared<State>()) {}
FakeBackend::~FakeBackend() = default;

// --- availability

void FakeBackend::set_unavailable_reason(std::optional<std::string> reason) {
  const std::lock_guard lock(state_->mutex);
  state_->unavailable = std::move(reason);
}

std::optional<std::string> FakeBackend::unavailable_reason() const {
  const std::lock_guard lock(state_->mutex);
  return state_->unavailable;
}

// --- shareable content

void FakeBackend::set_content(ShareableContent content) {
  // Also clears any fail_content failure; queued answers still come before this content.
  const std::lock_guard lock(state_->mutex);
  state_->content = std::move(content);
  state_->content_failure.reset();
}

ShareableContent FakeBackend::content() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content;
}

// Replaces the window with the same id in place, keeping its position in the list, or appends it.
void FakeBackend::upsert_window(const WindowInfo& window) {
  const std::lock_guard lock(state_->mutex);
  auto& windows = state_->content.windows;
  const auto found = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) {
    return w.window_id == window.window_id;
  });
  if (found == windows.end()) {
    windows.push_back(window);
  } else {
    *found = window;
  }
}

void FakeBackend::remove_window(std::uint32_t window_id) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->content.windows,
                [&](const WindowInfo& w) { return w.window_id == window_id; });
}

void FakeBackend::upsert_display(const DisplayInfo& display) {
  const std::lock_guard lock(state_->mutex);
  auto& displays = state_->content.displays;
  const auto found = std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
    return d.display_id == display.display_id;
  });
  if (found == displays.end()) {
    displays.push_back(display);
  } else {
    *found = display;
  }
}

void FakeBackend::remove_display(std::uint32_t display_id) {
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->content.displays,
                [&](const DisplayInfo& d) { return d.display_id == display_id; });
}

// Example: calls 2 leaves the window in the next two steady answers and removes it from the third
// on. Queued answers, failures and timed-out calls do not count down.
void FakeBackend::close_window_after(std::uint32_t window_id, std::size_t calls) {
  // Zero removes the window now; otherwise this countdown replaces any earlier one for the same
  // window.
  if (calls == 0) {
    remove_window(window_id);
    return;
  }
  const std::lock_guard lock(state_->mutex);
  state_->closing_windows[window_id] = calls;
}

void FakeBackend::fail_content(std::string text) {
  const std::lock_guard lock(state_->mutex);
  state_->content_failure = std::move(text);
}

void FakeBackend::queue_content(base::Result<ShareableContent, std::string> answer) {
  const std::lock_guard lock(state_->mutex);
  state_->queued_content.push_back(std::move(answer));
}

void FakeBackend::set_content_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->content_delay = delay;
}

std::size_t FakeBackend::content_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content_calls;
}

std::vector<Deadline> FakeBackend::content_deadlines() const {
  const std::lock_guard lock(state_->mutex);
  return state_->content_deadlines;
}

base::Result<ShareableContent, std::string> FakeBackend::shareable_content(Deadline deadline) {
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->content_calls;
    // Recorded before the delay, so timed-out calls still count and show their deadlines.
    state_->content_deadlines.push_back(deadline);
    delay = state_->content_delay;
  }
  // The mutex is free during the delay, so the test can change the script while a call waits.
  if (!wait_within(delay, deadline)) return base::fail(std::string("shareable content timed out"));

  auto& s = *state_;
  const std::lock_guard lock(s.mutex);
  // Answers in this order: a queued answer, then the steady failure, then the steady content.
  if (!s.queued_content.empty()) {
    auto answer = std::move(s.queued_content.front());
    s.queued_content.pop_front();
    return answer;
  }
  if (s.content_failure) return base::fail(*s.content_failure);
  // Copied before the countdown, so a window whose counter reaches 0 on this call is still in this
  // answer and gone from the next.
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

void FakeBackend::set_frames(FramePattern pattern, std::size_t changes) {
  set_frame_generator(pattern_generator(pattern, changes));
}

void FakeBackend::set_frame_generator(FrameGenerator generator) {
  const std::lock_guard lock(state_->mutex);
  state_->generator = std::move(generator);
  // Restarting the count makes the new generator begin at call 0, so a new pattern starts at
  // picture 0.
  state_->generator_calls = 0;
}

void FakeBackend::queue_screenshot(base::Result<Screenshot, std::string> answer) {
  const std::lock_guard lock(state_->mutex);
  state_->queued_shots.push_back(std::move(answer));
}

void FakeBackend::set_screenshot_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->shot_delay = delay;
}

std::vector<ScreenshotCall> FakeBackend::screenshot_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->shot_calls;
}

base::Result<Screenshot, std::string> FakeBackend::screenshot(const ContentFilterRef& filter,
                                                              const StreamConfiguration& config,
                                                              Deadline deadline) {
  std::optional<MacCaptureTarget> target;
  // A filter not made by this fake records no target.
  if (const auto* fake = dynamic_cast<const FakeContentFilter*>(filter.get())) {
    target = fake->target();
  }
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    // Recorded before the delay, so a timed-out call still appears.
    state_->shot_calls.push_back(ScreenshotCall{target, config, deadline});
    delay = state_->shot_delay;
  }
  if (!wait_within(delay, deadline)) return base::fail(std::string("screenshot timed out"));

  FrameGenerator generator;
  std::size_t call = 0;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->queued_shots.empty()) {
      auto answer = std::move(state_->queued_shots.front());
      state_->queued_shots.pop_front();
      return answer;
    }
    // The generator is copied and the call number reserved under the lock, then run without it, so
    // concurrent calls get distinct numbers and a slow generator blocks no other caller.
    generator = state_->generator;
    call = state_->generator_calls++;
  }
  return generator(config, call);
}

// --- picker

void FakeBackend::queue_picker_outcome(PickerOutcome outcome) {
  const std::lock_guard lock(state_->mutex);
  state_->outcomes.push_back(std::move(outcome));
}

void FakeBackend::hold_picker(bool hold) {
  const std::lock_guard lock(state_->mutex);
  state_->hold_picker = hold;
}

// Completes the oldest held presentation with the next queued outcome, or cancelled when none is
// queued; the outcome is chosen at release, not at presentation.
bool FakeBackend::release_picker() {
  PickerCompletion done;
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
  // Called without the mutex so the completion may call back into the backend.
  done(std::move(outcome));
  return true;
}

std::size_t FakeBackend::waiting_pickers() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiting_pickers.size();
}

std::vector<PickerConfiguration> FakeBackend::picker_configurations() const {
  const std::lock_guard lock(state_->mutex);
  return state_->picker_configs;
}

void FakeBackend::present_picker(const PickerConfiguration& config, PickerCompletion done) {
  PickerOutcome outcome = PickerCancelled{};
  {
    const std::lock_guard lock(state_->mutex);
    // Recorded even when the presentation is held or ends cancelled.
    state_->picker_configs.push_back(config);
    if (state_->hold_picker) {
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

// --- accessibility

void FakeBackend::set_accessibility_trusted(bool trusted) {
  const std::lock_guard lock(state_->mutex);
  state_->trusted = trusted;
}

void FakeBackend::add_element(const std::string& key, FakeElement element) {
  const std::lock_guard lock(state_->mutex);
  // Erasing before appending makes a re-added key the newest, so it wins hit tests over older
  // overlapping frames.
  std::erase(state_->insertion_order, key);
  state_->insertion_order.push_back(key);
  state_->elements[key] = std::move(element);
}

void FakeBackend::remove_element(const std::string& key) {
  const std::lock_guard lock(state_->mutex);
  std::erase(state_->insertion_order, key);
  state_->elements.erase(key);
}

void FakeBackend::set_application(std::int32_t pid, const std::string& key) {
  const std::lock_guard lock(state_->mutex);
  state_->applications[pid] = key;
}

void FakeBackend::set_focused(std::optional<std::string> key) {
  const std::lock_guard lock(state_->mutex);
  state_->focused = std::move(key);
}

void FakeBackend::set_element_at_override(std::optional<std::string> key) {
  const std::lock_guard lock(state_->mutex);
  // A key makes that key the only hit-test answer; nullopt returns to hit testing by frames.
  if (key) {
    state_->at_override = std::move(key);
  } else {
    state_->at_override.reset();
  }
}

// Makes a handle even for a key never added; queries on it answer empty.
AxElementRef FakeBackend::element(const std::string& key) const { return handle(key); }

std::vector<std::string> FakeBackend::add_chain(const std::string& prefix, std::size_t length,
                                                const FakeElement& model) {
  std::vector<std::string> keys;
  keys.reserve(length);
  for (std::size_t i = 0; i < length; ++i) keys.push_back(prefix + std::to_string(i));
  for (std::size_t i = 0; i < length; ++i) {
    FakeElement element = model;
    element.children.clear();
    if (i + 1 < length) element.children.push_back(keys[i + 1]);
    add_element(keys[i], std::move(element));
  }
  return keys;
}

std::vector<std::string> FakeBackend::add_children(const std::string& parent,
                                                   const std::string& prefix, std::size_t count,
                                                   const FakeElement& model) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(prefix + std::to_string(i));
    add_element(keys.back(), model);
  }
  const std::lock_guard lock(state_->mutex);
  // operator[] creates an empty parent when missing; the check below keeps insertion_order holding
  // the same keys as elements, which elements.at in element_at_position needs.
  auto& children = state_->elements[parent].children;
  children.insert(children.end(), keys.begin(), keys.end());
  if (std::find(state_->insertion_order.begin(), state_->insertion_order.end(), parent) ==
      state_->insertion_order.end()) {
    state_->insertion_order.push_back(parent);
  }
  return keys;
}

std::vector<AxCall> FakeBackend::ax_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ax_calls;
}

void FakeBackend::clear_ax_calls() {
  const std::lock_guard lock(state_->mutex);
  state_->ax_calls.clear();
}

bool FakeBackend::accessibility_trusted(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  // Recorded both as an accessibility call and as a permission check.
  state_->record_ax({}, "trusted", deadline);
  state_->permission_calls.emplace_back("accessibility");
  return state_->trusted;
}

AxElementRef FakeBackend::system_wide_element(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  state_->record_ax({}, "system-wide", deadline);
  return handle(std::string(kSystemWideKey));
}

AxElementRef FakeBackend::application_element(std::int32_t pid, Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  state_->record_ax({}, "application", deadline);
  const auto found = state_->applications.find(pid);
  // Null when the pid is unmapped or its key names no element.
  if (found == state_->applications.end() || !state_->elements.contains(found->second)) {
    return nullptr;
  }
  return handle(found->second);
}

AxElementRef FakeBackend::element_at_position(const AxElementRef& system_wide, float x, float y,
                                              Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  s.record_ax(key_of(system_wide), "position", deadline);
  // An override key naming no element answers null without looking at frames.
  if (s.at_override) {
    const auto& key = *s.at_override;
    return key && s.elements.contains(*key) ? handle(*key) : nullptr;
  }
  // Newest first, so an element added later on top of an older one wins.
  for (auto it = s.insertion_order.rbegin(); it != s.insertion_order.rend(); ++it) {
    const auto& element = s.elements.at(*it);
    if (element.frame && frame_holds(*element.frame, x, y)) return handle(*it);
  }
  return nullptr;
}

AxValue FakeBackend::attribute(const AxElementRef& element, std::string_view name,
                               Deadline deadline) {
  const std::string key = key_of(element);
  std::optional<milliseconds> delay;
  {
    const std::lock_guard lock(state_->mutex);
    state_->record_ax(key, std::string(name), deadline);
    // The system-wide handle has no delay and answers only the focused element, while its key
    // names an existing element.
    if (key == kSystemWideKey) {
      if (name == ax::kFocusedUIElement && state_->focused &&
          state_->elements.contains(*state_->focused)) {
        return handle(*state_->focused);
      }
      return {};
    }
    delay = state_->element_delay(key);
  }
  // An unknown key has no delay and answers empty at once; a delay past the deadline also answers
  // empty. The mutex is free during the wait.
  if (!delay || !wait_within(*delay, deadline)) return {};

  const std::lock_guard lock(state_->mutex);
  // Looked up again because the element may have been removed while the lock was free.
  const auto found = state_->elements.find(key);
  if (found == state_->elements.end()) return {};
  const FakeElement& e = found->second;
  // A scripted override for this attribute name wins over the built-in fields.
  if (const auto o = e.overrides.find(name); o != e.overrides.end()) return o->second;
  const auto text = [](const std::optional<std::string>& value) -> AxValue {
    if (value) return *value;
    return {};
  };
  if (name == ax::kRole) return text(e.role);
  if (name == ax::kSubrole) return text(e.subrole);
  if (name == ax::kTitle) return text(e.title);
  if (name == ax::kDescription) return text(e.description);
  if (name == ax::kPosition && e.frame) return AxPoint{e.frame->x, e.frame->y};
  if (name == ax::kSize && e.frame) return AxSize{e.frame->width, e.frame->height};
  // Keys naming no element become null entries, keeping the list's scripted length.
  if (name == ax::kWindows) return state_->list_of(e.windows);
  if (name == ax::kChildren) return state_->list_of(e.children);
  return {};
}

std::optional<std::int32_t> FakeBackend::element_pid(const AxElementRef& element,
                                                     Deadline deadline) {
  const std::string key = key_of(element);
  std::optional<milliseconds> delay;
  {
    const std::lock_guard lock(state_->mutex);
    state_->record_ax(key, "pid", deadline);
    delay = state_->element_delay(key);
  }
  // Same rule as attribute: an unknown key or an exceeded deadline answers no pid.
  if (!delay || !wait_within(*delay, deadline)) return std::nullopt;
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->elements.find(key);
  return found == state_->elements.end() ? std::nullopt : found->second.pid;
}

// --- input tap

void FakeBackend::queue_input(const RawInputEvent& event) {
  const std::lock_guard lock(state_->mutex);
  state_->inputs.push_back(event);
  // Wakes slices waiting for input and wait_* callers.
  state_->changed.notify_all();
}

bool FakeBackend::wait_inputs_delivered(milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // True at once when nothing is queued or in flight.
  return state_->changed.wait_for(
      lock, limit, [&] { return state_->inputs.empty() && state_->inputs_in_flight == 0; });
}

void FakeBackend::fail_tap_creation(std::optional<std::string> text) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_create_failure = std::move(text);
}

void FakeBackend::fail_tap_attach(std::optional<std::string> text) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_attach_failure = std::move(text);
}

void FakeBackend::set_tap_creation_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_delay = delay;
}

void FakeBackend::block_tap_creation(bool block) {
  const std::lock_guard lock(state_->mutex);
  state_->block_create = block;
  // Wakes creations waiting on the block once it is lifted.
  state_->changed.notify_all();
}

void FakeBackend::hang_tap_slices(bool hang) {
  const std::lock_guard lock(state_->mutex);
  state_->hang_slices = hang;
  // Wakes parked slices when the hang is lifted, and wait_tap_hung when it is set.
  state_->changed.notify_all();
}

bool FakeBackend::wait_tap_hung(milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->hung_slices > 0; });
}

std::size_t FakeBackend::live_taps() const {
  const std::lock_guard lock(state_->mutex);
  return state_->live_taps;
}

std::size_t FakeBackend::taps_created() const {
  const std::lock_guard lock(state_->mutex);
  return state_->taps_created;
}

std::size_t FakeBackend::tap_enables() const {
  const std::lock_guard lock(state_->mutex);
  return state_->tap_enables;
}

bool FakeBackend::wait_live_taps(std::size_t count, milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Needs exactly `count` live taps, so overshooting keeps waiting until the limit.
  return state_->changed.wait_for(lock, limit, [&] { return state_->live_taps == count; });
}

base::Result<std::unique_ptr<InputTap>, std::string> FakeBackend::create_input_tap() {
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    delay = state_->tap_delay;
  }
  // The creation delay is slept whole with the mutex free; no deadline cuts it short.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  std::unique_lock lock(state_->mutex);
  // Waits while block_tap_creation(true) holds; the failure is checked only after the block lifts,
  // and a failed creation counts no tap.
  state_->changed.wait(lock, [&] { return !state_->block_create; });
  if (state_->tap_create_failure) return base::fail(*state_->tap_create_failure);
  ++state_->taps_created;
  ++state_->live_taps;
  // The tap keeps its own reference to State, so it may outlive this backend.
  return std::make_unique<FakeInputTap>(state_);
}

// --- permissions

void FakeBackend::set_listen_event_access(bool granted) {
  const std::lock_guard lock(state_->mutex);
  state_->listen = granted;
}

void FakeBackend::set_screen_capture_access(bool granted) {
  const std::lock_guard lock(state_->mutex);
  state_->screen = granted;
}

void FakeBackend::set_requests_grant(bool grant) {
  const std::lock_guard lock(state_->mutex);
  state_->requests_grant = grant;
}

std::vector<std::string> FakeBackend::permission_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->permission_calls;
}

// The deadline is ignored; the check answers at once.
bool FakeBackend::listen_event_access(Deadline) {
  const std::lock_guard lock(state_->mutex);
  state_->permission_calls.emplace_back("input-monitoring");
  return state_->listen;
}

bool FakeBackend::screen_capture_access(Deadline) {
  const std::lock_guard lock(state_->mutex);
  state_->permission_calls.emplace_back("screen-recording");
  return state_->screen;
}

bool FakeBackend::request_accessibility_trust() {
  const std::lock_guard lock(state_->mutex);
  state_->permission_calls.emplace_back("request-accessibility");
  // With requests granting, the consent stays on for later checks; otherwise the request only
  // reports the current value.
  if (state_->requests_grant) state_->trusted = true;
  return state_->trusted;
}

bool FakeBackend::request_listen_event_access() {
  const std::lock_guard lock(state_->mutex);
  state_->permission_calls.emplace_back("request-input-monitoring");
  if (state_->requests_grant) state_->listen = true;
  return state_->listen;
}

bool FakeBackend::request_screen_capture_access() {
  const std::lock_guard lock(state_->mutex);
  state_->permission_calls.emplace_back("request-screen-recording");
  if (state_->requests_grant) state_->screen = true;
  return state_->screen;
}

// --- recording sink

RecordingSink::~RecordingSink() {
  // Marks the sink gone and wakes waiters on the log, so a test can see the worker drop its sink.
  const std::lock_guard lock(log_->mutex);
  log_->sink_dropped = true;
  log_->changed.notify_all();
}

bool RecordingSink::send(const Input& input) {
  const std::lock_guard lock(log_->mutex);
  // A gone receiver refuses the input without recording it, playing a worker that has stopped.
  if (log_->receiver_gone) return false;
  log_->inputs.push_back(input);
  log_->changed.notify_all();
  return true;
}

bool wait_inputs(RecordingSink::Log& log, std::size_t count, milliseconds limit) {
  std::unique_lock lock(log.mutex);
  // At least `count`, so extra inputs still satisfy it; false when the limit passes first.
  return log.changed.wait_for(lock, limit, [&] { return log.inputs.size() >= count; });
}

}  // namespace capture_macos::fake
