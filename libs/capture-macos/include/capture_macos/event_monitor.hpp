#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/result.hpp"
#include "capture_domain/interaction_batcher.hpp"
#include "capture_macos/backend/input.hpp"
#include "capture_macos/error.hpp"

namespace capture_macos {

// The interaction kinds of the capture domain; a key press is an input.
inline constexpr capture_domain::InteractionKind kInputKindClick = capture_domain::kKindClick;
inline constexpr capture_domain::InteractionKind kInputKindKey = capture_domain::kKindInput;
inline constexpr capture_domain::InteractionKind kInputKindScroll = capture_domain::kKindScroll;

// The worker's Input message: where and what, never which key.
struct Input {
  double x = 0;  // global points
  double y = 0;
  capture_domain::InteractionKind kind = kInputKindClick;
  bool commit_now = false;
  bool switch_shortcut = false;
  // When it happened, on the steady clock; none when nothing timed it.
  std::optional<std::chrono::steady_clock::time_point> occurred_at = std::nullopt;
  friend bool operator==(const Input&, const Input&) = default;
};

// Brings a source's millisecond times onto the steady clock. The source's clock starts
// anywhere and wraps at 2^32 ms; its offset from ours is taken from the event seen with the
// least delay, since no event is seen before it happens. The offset may grow by 1 ms per
// second of our clock, so that a source clock running slow is still followed, while an event
// seen late (its tap was busy) moves it by next to nothing.
class SourceClock {
 public:
  std::chrono::steady_clock::time_point at(std::uint32_t source_ms, std::chrono::steady_clock::time_point seen);

 private:
  bool started_ = false;
  std::uint32_t last_source_ms_ = 0;
  std::int64_t source_ms_ = 0;  // unwrapped
  std::chrono::steady_clock::time_point seen_last_;
  std::chrono::steady_clock::duration offset_{};  // our time minus the source's
};

// What else the tap saw, between presses: it tells where the pointer is and that what a
// press would be on may have changed.
struct Activity {
  enum class What : std::uint8_t {
    Moved,      // the pointer moved to x, y
    Released,   // a button or key was let go of
    Crossed,    // the pointer is in another window: one opened, closed or moved under it
    Refocused,  // the keyboard focus moved
  };
  What what = What::Moved;
  double x = 0;  // global points; for Refocused, nothing
  double y = 0;
  // When it happened, on the steady clock (a focus change carries no time: when it was seen).
  std::optional<std::chrono::steady_clock::time_point> occurred_at = std::nullopt;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// One sender of the worker's channel. Dropping it is how the worker learns the monitor is
// gone.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // False when the receiver has gone; the input is then dropped.
  virtual bool send(const Input& input) = 0;
  // Everything the tap sees that is not a press, as it comes; a sink that keeps no watch of
  // the pointer ignores it. Called on the tap's thread, as often as the pointer moves.
  virtual void observe(const Activity& /*activity*/) {}
};

// Nothing for an event that is not a button or key press.
std::optional<Input> input_from_event(const RawInputEvent& event);
// Nothing for a press or an event of no other meaning.
std::optional<Activity> activity_from_event(const RawInputEvent& event);

// The listen-only input tap of one recording, on its own thread "velotra-input-monitor".
class MacEventMonitor {
 public:
  // Answers once the tap reports ready, or EventTapUnavailable when it cannot be created,
  // reports nothing within the readiness time, or its thread cannot start. A failed start
  // has ended its thread, or, if the backend still holds it, left it to end on its own.
  static base::Result<MacEventMonitor, MacCaptureError> start(std::shared_ptr<InputMonitoring> input,
                                                              std::unique_ptr<InputSink> sink);

  MacEventMonitor(MacEventMonitor&&) noexcept = default;
  MacEventMonitor& operator=(MacEventMonitor&& other) noexcept;
  MacEventMonitor(const MacEventMonitor&) = delete;
  MacEventMonitor& operator=(const MacEventMonitor&) = delete;

  // Ends the tap and waits for its thread, at most one slice and one event, unless the
  // backend does not return; then the thread is left to end on its own.
  void stop() &&;

  // Without stop: asks the thread to end and does not wait for it.
  ~MacEventMonitor();

  struct Shared;

 private:
  MacEventMonitor(std::shared_ptr<Shared> shared, std::jthread thread);
  void release() noexcept;

  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace capture_macos
