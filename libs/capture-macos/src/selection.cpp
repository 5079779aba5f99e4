/*
 * Measures a chosen display or window from a fresh shareable-content query on every call and turns
 * it into source bounds, a pixel size, a point-to-pixel scale and a fit onto the fixed canvas.
 * capture_frame, map_global_point and contains_global_point each start with that measurement, so
 * all three follow a target that moved, resized or closed. A window's separate dialog and menu
 * windows widen its bounds, and they are remembered for a short while in a record held through a
 * shared_ptr. pick_content blocks until the picker's callback delivers an outcome.
 */
#include "capture_macos/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "capture_macos/timeouts.hpp"
#include "numeric.hpp"

namespace capture_macos {

using capture_domain::TargetKind;

// The input of a press is looked at a moment after the press, when the dialog it closed may
// have gone: the child windows of the last measures stand for the moment of the press.
struct MacCaptureSelection::SeenChildren {
  // Entries not refreshed within this time are dropped by saw and ignored by holds_lately.
  static constexpr std::chrono::milliseconds kKept{2000};
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, Rect>> frames;

  // Expired entries are pruned first. A child with an exactly equal rectangle only gets a new
  // timestamp, so the list holds no duplicates. A dialog that moves 10 points between measures
  // leaves one entry per position, and each ages out 2 s after it was last seen.
  void saw(const std::vector<Rect>& children) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex);
    std::erase_if(frames, [&](const auto& f) { return now - f.first > kKept; });
    for (const auto& c : children) {
      const auto same = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.second == c; });
      if (same != frames.end()) {
        same->first = now;
      } else {
        frames.emplace_back(now, c);
      }
    }
  }
  // The age is checked again here because pruning happens only in saw. An old entry stays in the
  // list while no later measure reports children. Edges count as inside, and a NaN coordinate
  // fails every comparison.
  bool holds_lately(double x, double y) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex);
    return std::any_of(frames.begin(), frames.end(), [&](const auto& f) {
      const Rect& r = f.second;
      return now - f.first <= kKept && r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
    });
  }
};

// Nothing is queried here; all geometry is measured lazily on each call.
MacCaptureSelection::MacCaptureSelection(Backends backends, MacCaptureTarget target,
                                         std::optional<std::int32_t> owning_process_id, ContentFilterRef filter,
                                         std::uint32_t canvas_width, std::uint32_t canvas_height,
                                         TargetKind target_kind)
    : backends_(std::move(backends)),
      target_(target),
      owning_pid_(owning_process_id),
      filter_(std::move(filter)),
      canvas_width_(canvas_width),
      canvas_height_(canvas_height),
      target_kind_(target_kind),
      seen_children_(std::make_shared<SeenChildren>()) {}

namespace {

// A closed rectangle: a point exactly on the right or bottom edge is inside. A NaN coordinate is
// never inside.
bool holds(const Rect& r, double x, double y) {
  return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

// The smallest rectangle that holds `frame` and every child frame with an area.
Rect with_children(const Rect& frame, const std::vector<Rect>& children) {
  // The window's own extent is at least 1 point each way. Example: window 400,300,640,480, dialog
  // 200,100,1000,500 and menu 420,700,200,300 give x0=200, y0=100, x1=1200, y1=1000, so the result
  // is 200,100,1000,900.
  double x0 = frame.x;
  double y0 = frame.y;
  double x1 = frame.x + std::fmax(frame.width, 1.0);
  double y1 = frame.y + std::fmax(frame.height, 1.0);
  for (const auto& c : children) {
    // The negated comparison also skips NaN widths and heights.
    if (!(c.width > 0) || !(c.height > 0)) continue;
    x0 = std::fmin(x0, c.x);
    y0 = std::fmin(y0, c.y);
    x1 = std::fmax(x1, c.x + c.width);
    y1 = std::fmax(y1, c.y + c.height);
  }
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Only the metadata is kept; the window and child frames from the measurement are dropped.
base::Result<MacCaptureMetadata, MacCaptureError> MacCaptureSelection::metadata() const {
  auto measured = measure();
  if (!measured) return base::fail(std::move(measured.error()));
  return measured->metadata;
}

// The checks run in a fixed order: content query, then target lookup, then canvas. A closed target
// is therefore reported before a zero canvas.
base::Result<MacCaptureSelection::Measured, MacCaptureError> MacCaptureSelection::measure() const {
  auto content = backends_.screen->shareable_content(timeouts::deadline_in(timeouts::kShareableContent));
  // The service's text is sorted into an error kind. The tests show an authorization message
  // becoming PermissionDenied and other texts staying failed with their text.
  if (!content) return base::fail(classify_capture_error(content.error()));

  Measured out;
  Rect frame;
  double scale = 1;
  std::uint32_t pixel_width = 1;
  std::uint32_t pixel_height = 1;
  if (const auto* display = std::get_if<DisplayTarget>(&target_)) {
    const auto& displays = content->displays;
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&](const DisplayInfo& d) { return d.display_id == display->display_id; });
    if (found == displays.end()) return base::fail(MacCaptureError::target_closed());
    frame = found->frame;
    // Zero pixel counts are raised to 1. Example: 2880 pixels over 1440 points gives a scale of 2,
    // while 1000 over 2000 gives 0.5, which is raised to 1.
    pixel_width = std::max(found->width, 1U);
    pixel_height = std::max(found->height, 1U);
    // The width ratio alone: displays are never scaled differently per axis.
    scale = std::fmax(pixel_width / std::fmax(frame.width, 1.0), 1.0);
  } else {
    const auto window_id = std::get<WindowTarget>(target_).window_id;
    // The reference is non-const so the child frames can be moved out of this query's content.
    auto& windows = content->windows;
    const auto found =
        std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.window_id == window_id; });
    if (found == windows.end()) return base::fail(MacCaptureError::target_closed());
    // The window with its open dialogs and menus: on X11 they are windows of their own, yet
    // what the user clicks in them belongs to this recording and its frames show them.
    out.window_frame = found->frame;
    out.child_frames = std::move(found->child_frames);
    // Remembered only when there are children. A measure after a dialog closed does not prune the
    // older entries, so a press on it just before still counts.
    if (!out.child_frames.empty()) seen_children_->saw(out.child_frames);
    frame = out.child_frames.empty() ? found->frame : with_children(found->frame, out.child_frames);
    // The scale comes from the content filter, not from the query, and is raised to at least 1. At
    // 0.5, an 864x540 frame stays 864x540 pixels.
    scale = std::fmax(static_cast<double>(filter_->point_pixel_scale()), 1.0);
    // Halves round away from zero: at 1.5, a 101x51 frame gives 151.5 and 76.5, which become
    // 152x77.
    pixel_width = std::max(detail::round_u32(scale * std::fmax(frame.width, 1.0)), 1U);
    pixel_height = std::max(detail::round_u32(scale * std::fmax(frame.height, 1.0)), 1U);
  }

  if (canvas_width_ == 0 || canvas_height_ == 0) {
    return base::fail(MacCaptureError::failed("invalid canvas transform"));
  }
  // Not limited to 1: a target that shrank below the canvas is enlarged to fill it.
  auto transform = capture_domain::fit_canvas_transform(pixel_width, pixel_height, canvas_width_, canvas_height_);
  if (!transform) return base::fail(MacCaptureError::failed("invalid canvas transform"));

  auto& m = out.metadata;
  // Only the size is raised to 1; the origin stays. An empty frame 5,6,0,-3 becomes 5,6,1,1.
  m.source_bounds = {frame.x, frame.y, std::fmax(frame.width, 1.0), std::fmax(frame.height, 1.0)};
  m.source_pixel_size = {pixel_width, pixel_height};
  m.point_pixel_scale = scale;
  m.transform = *transform;
  m.target_kind = target_kind_;
  return out;
}

base::Result<MacCapturedFrame, MacCaptureError> MacCaptureSelection::capture_frame() const {
  auto measured_all = measure();
  if (!measured_all) return base::fail(std::move(measured_all.error()));
  const MacCaptureMetadata* measured = &measured_all->metadata;
  const auto& t = measured->transform;
  // The requested size is the source pixels times the fit scale: 2000x1000 at 0.864 gives
  // 1728x864.
  const std::uint32_t width = std::max(detail::round_u32(t.scale * measured->source_pixel_size.width), 1U);
  const std::uint32_t height = std::max(detail::round_u32(t.scale * measured->source_pixel_size.height), 1U);

  StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.shows_cursor = false;
  config.scales_to_fit = true;
  config.preserves_aspect_ratio = true;
  // Displays and other kinds leave child windows out.
  config.include_child_windows = target_kind_ == TargetKind::Window || target_kind_ == TargetKind::MirroredDevice;
  // Set only for a window with children. With window 400,300 and bounds from 200,100, the rect
  // starts at -200,-200.
  if (measured_all->window_frame && !measured_all->child_frames.empty()) {
    // The area measured, from the window's corner: should the window move before the shot, its
    // dialogs are still shown where they were measured against it.
    const Rect& w = *measured_all->window_frame;
    const auto& b = measured->source_bounds;
    config.source_rect = Rect{b.x - w.x, b.y - w.y, b.width, b.height};
  }

  auto shot = backends_.screen->screenshot(filter_, config, timeouts::deadline_in(timeouts::kScreenshot));
  if (!shot) return base::fail(classify_capture_error(shot.error()));
  // A shot of another size is rejected rather than composited, because the letterbox offsets were
  // computed for the fitted size.
  if (shot->width != width || shot->height != height) {
    return base::fail(MacCaptureError::failed(
        fmt::format("ScreenCaptureKit returned {}x{}, expected {}x{}", shot->width, shot->height, width, height)));
  }
  // The pixels carry their own result, and a render error passes its text through without
  // classification.
  if (!shot->rgba) return base::fail(MacCaptureError::failed(std::move(shot->rgba.error())));

  // A shot that fills the canvas is the canvas: no second copy of its pixels.
  if (width == canvas_width_ && height == canvas_height_ && detail::round_u32(t.offset_x) == 0 &&
      detail::round_u32(t.offset_y) == 0 && shot->rgba->size() == std::size_t{width} * height * 4) {
    return MacCapturedFrame{std::move(*shot->rgba), *measured, canvas_width_, canvas_height_};
  }
  // The shot is placed at the transform's offsets, and the rest of the canvas is the bars.
  auto canvas = composite_letterbox(*shot->rgba, width, height, canvas_width_, canvas_height_, t.offset_x, t.offset_y);
  if (!canvas) return base::fail(MacCaptureError::failed(std::move(canvas.error())));
  return MacCapturedFrame{std::move(*canvas), *measured, canvas_width_, canvas_height_};
}

// Canvas = offset + (global - source origin) * point scale * fit scale, with no clamping. Example:
// window 100,50 at scale 2, fit 0.864, offset 0,108: point 600,300 maps to 500*1.728=864 and
// 108+250*1.728=540.
base::Result<Point, MacCaptureError> MacCaptureSelection::map_global_point(double x, double y) const {
  auto measured = metadata();
  if (!measured) return base::fail(std::move(measured.error()));
  const double p = measured->point_pixel_scale;
  if (!std::isfinite(p) || !(p > 0)) {
    return base::fail(MacCaptureError::failed("point transform failed"));
  }
  const auto& t = measured->transform;
  const auto& b = measured->source_bounds;
  return Point{t.offset_x + (x - b.x) * p * t.scale, t.offset_y + (y - b.y) * p * t.scale};
}

// Any measuring error counts as outside.
bool MacCaptureSelection::contains_global_point(double x, double y) const {
  const auto measured = measure();
  if (!measured) return false;
  if (!measured->window_frame) {
    const auto& b = measured->metadata.source_bounds;
    return holds(Rect{b.x, b.y, b.width, b.height}, x, y);
  }
  // On the window or on one of its open windows; not on whatever lies between them.
  const Rect& w = *measured->window_frame;
  if (holds(Rect{w.x, w.y, std::fmax(w.width, 1.0), std::fmax(w.height, 1.0)}, x, y)) return true;
  if (std::any_of(measured->child_frames.begin(), measured->child_frames.end(),
                  [&](const Rect& c) { return c.width > 0 && c.height > 0 && holds(c, x, y); })) {
    return true;
  }
  // The last resort is the children seen within kKept, which covers a press on a dialog that has
  // since closed.
  return seen_children_->holds_lately(x, y);
}

// The picker shows only the requested mode, hides the app named by app_identifier and does not let
// the user change the selection. The calling thread blocks on the future until the callback sets
// it. The promise sits in a shared_ptr captured by the callback, so it stays alive wherever the
// callback runs.
PickerOutcome pick_content(ScreenCapture& screen, PickerMode mode, const std::string& app_identifier) {
  PickerConfiguration config;
  config.allowed_modes = {mode};
  config.excluded_bundle_ids = {app_identifier};
  config.allows_changing_selected_content = false;
  auto promise = std::make_shared<std::promise<PickerOutcome>>();
  auto outcome = promise->get_future();
  screen.present_picker(config, [promise](PickerOutcome picked) { promise->set_value(std::move(picked)); });
  return outcome.get();
}

}  // namespace capture_macos
