#include "capture_macos/geometry.hpp"

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "capture_macos/selection.hpp"
#include "numeric.hpp"

namespace capture_macos {
namespace {

bool checked_rgba_length(std::uint32_t width, std::uint32_t height, std::uint64_t& out) {
  return !__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &out) &&
         !__builtin_mul_overflow(out, std::uint64_t{4}, &out);
}

}  // namespace

base::Result<std::vector<std::uint8_t>, std::string> composite_letterbox(
    std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
    std::uint32_t canvas_width, std::uint32_t canvas_height, double offset_x, double offset_y) {
  std::uint64_t source_length = 0;
  if (!checked_rgba_length(source_width, source_height, source_length)) {
    return base::fail(std::string("source frame is too large"));
  }
  if (source.size() != source_length) {
    return base::fail(std::string("source frame byte length is invalid"));
  }
  std::uint64_t canvas_length = 0;
  if (!checked_rgba_length(canvas_width, canvas_height, canvas_length)) {
    return base::fail(std::string("canvas is too large"));
  }
  const std::uint32_t ox = detail::round_u32(offset_x);
  const std::uint32_t oy = detail::round_u32(offset_y);
  if (detail::saturating_add(ox, source_width) > canvas_width ||
      detail::saturating_add(oy, source_height) > canvas_height) {
    return base::fail(std::string("letterboxed frame exceeds canvas"));
  }

  std::vector<std::uint8_t> canvas;
  try {
    canvas.resize(canvas_length);
  } catch (const std::bad_alloc&) {
    return base::fail(std::string("canvas is too large"));
  } catch (const std::length_error&) {
    return base::fail(std::string("canvas is too large"));
  }
  // Each byte is written once: the bars opaque black from one row of it, the frame's rows
  // copied in (its pixels are opaque already). A per-byte pass over the whole canvas cost more
  // than the copy.
  const std::size_t row_bytes = std::size_t{source_width} * 4;
  const std::size_t canvas_row_bytes = std::size_t{canvas_width} * 4;
  std::vector<std::uint8_t> black(canvas_row_bytes, 0);
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  const std::size_t left = std::size_t{ox} * 4;
  const std::size_t right = canvas_row_bytes - left - row_bytes;
  for (std::size_t r = 0; r < canvas_height; ++r) {
    std::uint8_t* row = canvas.data() + r * canvas_row_bytes;
    if (r < oy || r >= oy + std::size_t{source_height}) {
      std::memcpy(row, black.data(), canvas_row_bytes);
      continue;
    }
    std::memcpy(row, black.data(), left);
    std::memcpy(row + left, source.data() + (r - oy) * row_bytes, row_bytes);
    std::memcpy(row + left + row_bytes, black.data(), right);
  }
  return canvas;
}

base::Result<Rect, std::string> map_semantic_bounds_to_canvas(const MacCaptureMetadata& metadata, const Rect& global) {
  const double p = metadata.point_pixel_scale;
  if (!std::isfinite(p) || !(p > 0)) return base::fail(std::string("point transform failed"));
  const auto& t = metadata.transform;
  const auto& b = metadata.source_bounds;
  const auto map_x = [&](double x) { return t.offset_x + (x - b.x) * p * t.scale; };
  const auto map_y = [&](double y) { return t.offset_y + (y - b.y) * p * t.scale; };
  const double x1 = map_x(global.x);
  const double y1 = map_y(global.y);
  const double x2 = map_x(global.x + global.width);
  const double y2 = map_y(global.y + global.height);
  return Rect{std::fmin(x1, x2), std::fmin(y1, y2), std::fmax(std::fabs(x2 - x1), 1.0),
              std::fmax(std::fabs(y2 - y1), 1.0)};
}

}  // namespace capture_macos
