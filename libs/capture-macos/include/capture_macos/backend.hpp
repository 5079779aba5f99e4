#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/geometry.hpp"

// The raw OS queries beneath the capture layer. Everything computable lives above this
// seam; a backend only answers what the system says. One backend is chosen at start-up
// and shared by every session, so every method may be called from any thread at once.
//
// Bounded calls: every method that takes a Deadline must answer by then. A screen query
// that runs out of time answers an error text; an accessibility or permission query answers
// nothing (false, no element, no value). The engine makes some of these calls while it
// holds its session lock, so a backend that cannot answer in time must give up, not wait.

namespace capture_macos {

using Deadline = std::chrono::steady_clock::time_point;

// --- Screen capture --------------------------------------------------------------------

// A display as the capture service lists it: its frame in global points and its size in
// pixels.
struct DisplayInfo {
  std::uint32_t display_id = 0;
  Rect frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowInfo {
  std::uint32_t window_id = 0;
  Rect frame;  // global points
  std::optional<std::int32_t> owner_pid;
};

// Every display and every window, off-screen and desktop windows included.
struct ShareableContent {
  std::vector<DisplayInfo> displays;
  std::vector<WindowInfo> windows;
};

// What a screenshot is taken through: the picked window or display. The backend that made
// it is the only one that reads it; the layer above only asks for its scale and rectangle.
class ContentFilter {
 public:
  virtual ~ContentFilter() = default;
  [[nodiscard]] virtual Rect content_rect() const = 0;  // points
  [[nodiscard]] virtual float point_pixel_scale() const = 0;
};
using ContentFilterRef = std::shared_ptr<const ContentFilter>;

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shows_cursor = false;
  bool scales_to_fit = true;
  bool preserves_aspect_ratio = true;
  bool include_child_windows = false;
  friend bool operator==(const StreamConfiguration&, const StreamConfiguration&) = default;
};

// One image as the service answered it. Rendering to RGBA (8 bits a channel, rows packed,
// top row first) may fail on its own, after the image itself was delivered.
struct Screenshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Result<std::vector<std::uint8_t>, std::string> rgba;
};

enum class PickerMode : std::uint8_t { SingleWindow, SingleDisplay };

struct PickerConfiguration {
  std::vector<PickerMode> allowed_modes;
  std::vector<std::string> excluded_bundle_ids;
  bool allows_changing_selected_content = false;
};

struct PickedWindow {
  std::uint32_t window_id = 0;
  std::optional<std::int32_t> owner_pid;
};

struct PickerResult {
  std::vector<std::uint32_t> display_ids;
  std::vector<PickedWindow> windows;
  ContentFilterRef filter;
};

struct PickerCancelled {};
struct PickerFailure {
  std::string text;
};
using PickerOutcome = std::variant<PickerCancelled, PickerFailure, PickerResult>;

// Called exactly once per presentation, on any thread, possibly before present_picker
// returns.
using PickerCompletion = std::function<void(PickerOutcome)>;

// --- Accessibility ---------------------------------------------------------------------

// An accessibility element, owned by the backend that handed it out. Two handles of one
// element have the same identity, whichever call produced them.
class AxElement {
 public:
  virtual ~AxElement() = default;
  [[nodiscard]] virtual std::string identity() const = 0;
};
using AxElementRef = std::shared_ptr<const AxElement>;

struct AxPoint {
  double x = 0;
  double y = 0;
};
struct AxSize {
  double width = 0;
  double height = 0;
};
// A value of a type the layer does not read (a number, another kind of geometry value).
struct AxOtherValue {};

// An attribute's value; monostate when the call failed or the attribute has no value.
using AxValue = std::variant<std::monostate, std::string, AxPoint, AxSize, AxElementRef,
                             std::vector<AxElementRef>, AxOtherValue>;

// Attribute names the layer asks for; a backend maps them onto its own tree.
namespace ax {
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kPosition = "AXPosition";  // AxPoint, global points
inline constexpr std::string_view kSize = "AXSize";          // AxSize, points
inline constexpr std::string_view kWindows = "AXWindows";    // element list
inline constexpr std::string_view kChildren = "AXChildren";  // element list
inline constexpr std::string_view kFocusedUIElement = "AXFocusedUIElement";  // element
// The subrole of a password field.
inline constexpr std::string_view kSecureTextFieldSubrole = "AXSecureTextField";
}  // namespace ax

// --- Input -----------------------------------------------------------------------------

enum class RawEventType : std::uint8_t { Button, Key, Other };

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

// One observed input event: a pointer button press (buttons 4 to 7 are the wheel) or a key
// press, at a location in global points. Keysyms go no further than the conversion to a
// worker input; nothing keeps them.
struct RawInputEvent {
  RawEventType type = RawEventType::Other;
  double x = 0;
  double y = 0;
  std::uint32_t button = 0;
  std::uint32_t keysym = 0;
  std::uint32_t modifiers = 0;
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
  virtual void run_slice(std::chrono::milliseconds max,
                         const std::function<void(const RawInputEvent&)>& on_event) = 0;
};

// --- The backend -----------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;

  // Why this backend cannot record at all, or nothing when it can.
  [[nodiscard]] virtual std::optional<std::string> unavailable_reason() const = 0;

  virtual base::Result<ShareableContent, std::string> shareable_content(Deadline deadline) = 0;
  virtual base::Result<Screenshot, std::string> screenshot(const ContentFilterRef& filter,
                                                           const StreamConfiguration& config,
                                                           Deadline deadline) = 0;
  // Waits for the user without a time limit; never called under an engine lock.
  virtual void present_picker(const PickerConfiguration& config, PickerCompletion done) = 0;

  virtual bool accessibility_trusted(Deadline deadline) = 0;
  virtual AxElementRef system_wide_element(Deadline deadline) = 0;
  virtual AxElementRef application_element(std::int32_t pid, Deadline deadline) = 0;
  virtual AxElementRef element_at_position(const AxElementRef& system_wide, float x, float y,
                                           Deadline deadline) = 0;
  virtual AxValue attribute(const AxElementRef& element, std::string_view name,
                            Deadline deadline) = 0;
  virtual std::optional<std::int32_t> element_pid(const AxElementRef& element,
                                                  Deadline deadline) = 0;

  virtual base::Result<std::unique_ptr<InputTap>, std::string> create_input_tap() = 0;

  virtual bool listen_event_access(Deadline deadline) = 0;
  virtual bool screen_capture_access(Deadline deadline) = 0;
  // The requests may show the system's own prompt; each answers whether access is given now.
  virtual bool request_accessibility_trust() = 0;
  virtual bool request_listen_event_access() = 0;
  virtual bool request_screen_capture_access() = 0;
};

}  // namespace capture_macos
