#include "capture_macos/selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <utility>

#include "capture_macos/timeouts.hpp"
#include "numeric.hpp"

namespace capture_macos {

using capture_domain::TargetKind;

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
      target_kind_(target_kind) {}

base::Result<MacCaptureMetadata, MacCaptureError> MacCaptureSelection::metadata() const {
  auto content = backends_.screen->shareable_content(timeouts::deadline_in(timeouts::kShareableContent));
  if (!content) return base::fail(classify_capture_error(content.error()));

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
    pixel_width = std::max(found->width, 1U);
    pixel_height = std::max(found->height, 1U);
    // The width ratio alone: displays are never scaled differently per axis.
    scale = std::fmax(pixel_width / std::fmax(frame.width, 1.0), 1.0);
  } else {
    const auto window_id = std::get<WindowTarget>(target_).window_id;
    const auto& windows = content->windows;
    const auto found =
        std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.window_id == window_id; });
    if (found == windows.end()) return base::fail(MacCaptureError::target_closed());
    frame = found->frame;
    scale = std::fmax(static_cast<double>(filter_->point_pixel_scale()), 1.0);
    pixel_width = std::max(detail::round_u32(scale * std::fmax(frame.width, 1.0)), 1U);
    pixel_height = std::max(detail::round_u32(scale * std::fmax(frame.height, 1.0)), 1U);
  }

  if (canvas_width_ == 0 || canvas_height_ == 0) {
    return base::fail(MacCaptureError::failed("invalid canvas transform"));
  }
  // Not limited to 1: a target that shrank below the canvas is enlarged to fill it.
  auto transform = capture_domain::fit_canvas_transform(pixel_width, pixel_height, canvas_width_, canvas_height_);
  if (!transform) return base::fail(MacCaptureError::failed("invalid canvas transform"));

  MacCaptureMetadata out;
  out.source_bounds = {frame.x, frame.y, std::fmax(frame.width, 1.0), std::fmax(frame.height, 1.0)};
  out.source_pixel_size = {pixel_width, pixel_height};
  out.point_pixel_scale = scale;
  out.transform = *transform;
  out.target_kind = target_kind_;
  return out;
}

base::Result<MacCapturedFrame, MacCaptureError> MacCaptureSelection::capture_frame() const {
  auto measured = metadata();
  if (!measured) return base::fail(std::move(measured.error()));
  const auto& t = measured->transform;
  const std::uint32_t width = std::max(detail::round_u32(t.scale * measured->source_pixel_size.width), 1U);
  const std::uint32_t height = std::max(detail::round_u32(t.scale * measured->source_pixel_size.height), 1U);

  StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.shows_cursor = false;
  config.scales_to_fit = true;
  config.preserves_aspect_ratio = true;
  config.include_child_windows = target_kind_ == TargetKind::Window || target_kind_ == TargetKind::MirroredDevice;

  auto shot = backends_.screen->screenshot(filter_, config, timeouts::deadline_in(timeouts::kScreenshot));
  if (!shot) return base::fail(classify_capture_error(shot.error()));
  if (shot->width != width || shot->height != height) {
    return base::fail(MacCaptureError::failed(
        fmt::format("ScreenCaptureKit returned {}x{}, expected {}x{}", shot->width, shot->height, width, height)));
  }
  if (!shot->rgba) return base::fail(MacCaptureError::failed(std::move(shot->rgba.error())));

  auto canvas = composite_letterbox(*shot->rgba, width, height, canvas_width_, canvas_height_, t.offset_x, t.offset_y);
  if (!canvas) return base::fail(MacCaptureError::failed(std::move(canvas.error())));
  return MacCapturedFrame{std::move(*canvas), *measured, canvas_width_, canvas_height_};
}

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

bool MacCaptureSelection::contains_global_point(double x, double y) const {
  const auto measured = metadata();
  if (!measured) return false;
  const auto& b = measured->source_bounds;
  return b.x <= x && x <= b.x + b.width && b.y <= y && y <= b.y + b.height;
}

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
