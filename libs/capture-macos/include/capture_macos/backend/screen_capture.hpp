#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend/deadline.hpp"
#include "capture_macos/geometry.hpp"

namespace capture_macos {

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
  // The application's own windows open over this one, in global points: its dialogs and their
  // menus and popups. Where the system shows them as windows of their own (X11), they still
  // belong to a recording of this window, as a sheet inside it would.
  std::vector<Rect> child_frames = {};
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
  // The part of a window target to show, in points from the window's top left: the window
  // with its child windows. None: the window alone.
  std::optional<Rect> source_rect = {};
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

// The screen-capture service: what can be shared, one image of it, and the picker that
// presents it to the user. The picker's answer carries the filter its screenshots go
// through, so the picker belongs to the service that reads those filters.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  virtual base::Result<ShareableContent, std::string> shareable_content(Deadline deadline) = 0;
  virtual base::Result<Screenshot, std::string> screenshot(const ContentFilterRef& filter,
                                                           const StreamConfiguration& config, Deadline deadline) = 0;
  // Waits for the user without a time limit; never called under an engine lock.
  virtual void present_picker(const PickerConfiguration& config, PickerCompletion done) = 0;
};

}  // namespace capture_macos
