#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace capture_macos {

struct MacCaptureMetadata;

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Places RGBA source pixels on an opaque black canvas at the rounded offsets. Copies only:
// the screenshot was already taken at its final size, so nothing is resampled here.
base::Result<std::vector<std::uint8_t>, std::string> composite_letterbox(
    std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
    std::uint32_t canvas_width, std::uint32_t canvas_height, double offset_x, double offset_y);

// A rectangle in global points on the canvas of `metadata`; not clamped (masking clips).
base::Result<Rect, std::string> map_semantic_bounds_to_canvas(const MacCaptureMetadata& metadata, const Rect& global);

}  // namespace capture_macos
