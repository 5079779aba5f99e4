#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace capture_macos {

// Presses are what the tap turns into inputs; the rest tells it what the pointer rests on
// and when the screen under it may have changed: a release, a move, the pointer crossing into
// another window (one that opened under it, too), the keyboard focus moving.
enum class RawEventType : std::uint8_t { Button, Key, Other, Release, Motion, Crossing, Focus };

// Modifier bits of a raw event, resolved by the backend from its own modifier map.
inline constexpr std::uint32_t kModifierAlt = 1U << 0;
inline constexpr std::uint32_t kModifierSuper = 1U << 1;

// Keysyms the layer reads. A backend reports a key's base keysym (its level without Shift),
// so one physical key keeps one keysym whatever modifiers are held.
namespace keysym {
inline constexpr std::uint32_t kSpace = 0x0020;
inline constexpr std::uint32_t kGrave = 0x0060;
inline constexpr std::uint32_t kTab = 0xff09;
inline constexpr std::uint32_t kReturn = 0xff0d;
inline constexpr std::uint32_t kKeypadEnter = 0xff8d;
}  // namespace keysym

// One observed input event: a pointer button press (buttons 4 to 7 are the wheel), a key
// press or one of the others above, at the pointer's location in global points (none known
// for a focus change, which carries 0, 0). Keysyms go no further than the conversion to a
// worker input; nothing keeps them.
struct RawInputEvent {
  RawEventType type = RawEventType::Other;
  double x = 0;
  double y = 0;
  std::uint32_t button = 0;
  std::uint32_t keysym = 0;
  std::uint32_t modifiers = 0;
  // When it happened, in the source's own milliseconds (the X server's time), which wrap
  // at 2^32; none when the source keeps no time of its own.
  std::optional<std::uint32_t> source_time_ms = std::nullopt;
};

// Ends a tap's slice in progress; safe from any thread, and after the tap has gone.
class TapWaker {
 public:
  virtual ~TapWaker() = default;
  virtual void wake() = 0;
};

// A listen-only source of button and key presses for the whole session; events pass on
// to the applications unchanged. Used only by the thread that created it. Destroying it
// releases everything it holds.
class InputTap {
 public:
  virtual ~InputTap() = default;
  // Hooks the source into this thread's event loop.
  virtual base::Result<void, std::string> attach() = 0;
  // (Re-)enables delivery; also after the system or the server switched it off.
  virtual void enable() = 0;
  // Runs the event loop for at most `max`, returning as soon as one event was handled.
  // `on_event` runs on this thread.
  virtual void run_slice(std::chrono::milliseconds max, const std::function<void(const RawInputEvent&)>& on_event) = 0;
  // What ends a slice early when the tap is to stop; none: its slices stay short.
  virtual std::shared_ptr<TapWaker> waker() { return nullptr; }
};

// The input-monitoring service: it makes the taps.
class InputMonitoring {
 public:
  virtual ~InputMonitoring() = default;

  virtual base::Result<std::unique_ptr<InputTap>, std::string> create_tap() = 0;
};

}  // namespace capture_macos
