#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capture_domain/values.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/backend.hpp"
#include "capture_macos/error.hpp"
#include "capture_macos/geometry.hpp"

namespace capture_macos {

struct WindowTarget {
  std::uint32_t window_id = 0;
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};
struct DisplayTarget {
  std::uint32_t display_id = 0;
  friend bool operator==(const DisplayTarget&, const DisplayTarget&) = default;
};
using MacCaptureTarget = std::variant<WindowTarget, DisplayTarget>;

// The target's geometry at one moment.
struct MacCaptureMetadata {
  capture_domain::SourceBoundsPoints source_bounds;
  capture_domain::PixelSize source_pixel_size;
  double point_pixel_scale = 1;
  capture_domain::CanvasTransform transform;
  capture_domain::TargetKind target_kind = capture_domain::TargetKind::Window;
  friend bool operator==(const MacCaptureMetadata&, const MacCaptureMetadata&) = default;
};

// One frame on the canvas: RGBA, rows packed, top row first, width × height × 4 bytes.
struct MacCapturedFrame {
  std::vector<std::uint8_t> pixels;
  MacCaptureMetadata metadata;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picked window or display, immutable once made. Copies share the content filter and
// the backends. Nothing is cached: every call measures the target afresh, so a window moved
// since the last call is found where it is now. Safe to use from any thread.
class MacCaptureSelection {
 public:
  MacCaptureSelection(Backends backends, MacCaptureTarget target, std::optional<std::int32_t> owning_process_id,
                      ContentFilterRef filter, std::uint32_t canvas_width, std::uint32_t canvas_height,
                      capture_domain::TargetKind target_kind);

  [[nodiscard]] const MacCaptureTarget& target() const { return target_; }
  [[nodiscard]] std::optional<std::int32_t> owning_process_id() const { return owning_pid_; }
  [[nodiscard]] const ContentFilterRef& content_filter() const { return filter_; }
  [[nodiscard]] std::uint32_t canvas_width() const { return canvas_width_; }
  [[nodiscard]] std::uint32_t canvas_height() const { return canvas_height_; }
  [[nodiscard]] capture_domain::TargetKind target_kind() const { return target_kind_; }
  [[nodiscard]] const Backends& backends() const { return backends_; }

  // A window target's bounds hold the window and its open child windows (WindowInfo), and its
  // frames show them over it.
  [[nodiscard]] base::Result<MacCaptureMetadata, MacCaptureError> metadata() const;
  [[nodiscard]] base::Result<MacCapturedFrame, MacCaptureError> capture_frame() const;
  [[nodiscard]] base::Result<Point, MacCaptureError> map_global_point(double x, double y) const;
  // On a window target: on the window or on one of its child windows, or on one seen open in
  // the last two seconds: a button that closes its dialog as it is pressed still took the press.
  [[nodiscard]] bool contains_global_point(double x, double y) const;

  // The sensitive elements of the recorded application, from a fresh walk of its tree.
  [[nodiscard]] std::vector<SemanticTarget> sensitive_targets() const;
  // Paints the live sensitive elements and the remembered ones over `frame`; answers how
  // many distinct rectangles were painted.
  std::uint64_t mask_sensitive_targets(MacCapturedFrame& frame, const std::vector<SemanticTarget>& remembered) const;
  // Whether an input on `target` belongs to this recording (the process filter).
  [[nodiscard]] bool accepts_interaction_target(const std::optional<SemanticTarget>& target) const;

 private:
  struct Measured {
    MacCaptureMetadata metadata;
    std::optional<Rect> window_frame;  // a window target's own frame
    std::vector<Rect> child_frames;    // and those of its open dialogs and menus
  };
  [[nodiscard]] base::Result<Measured, MacCaptureError> measure() const;

  Backends backends_;
  MacCaptureTarget target_;
  std::optional<std::int32_t> owning_pid_;
  ContentFilterRef filter_;
  std::uint32_t canvas_width_;
  std::uint32_t canvas_height_;
  capture_domain::TargetKind target_kind_;
  // Child windows seen open lately, shared by every copy (the worker's among them).
  struct SeenChildren;
  std::shared_ptr<SeenChildren> seen_children_;
};

// Shows the picker for one kind of content, with the app's own windows left out and the
// selection fixed once made, and waits for the user. Never called under an engine lock.
PickerOutcome pick_content(ScreenCapture& screen, PickerMode mode, const std::string& app_identifier);

}  // namespace capture_macos
