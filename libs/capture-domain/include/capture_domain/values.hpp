#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace json {
class Writer;
class Value;
struct Error;
}  // namespace json

namespace capture_domain {

enum class Platform : std::uint8_t { Macos = 0, Windows = 1, Ios = 2, Android = 3 };

enum class TargetKind : std::uint8_t { Window = 0, Display = 1, Emulator = 2, MirroredDevice = 3 };

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The source's frame on the screen in points, as the capture service reports it.
struct SourceBoundsPoints {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const SourceBoundsPoints&, const SourceBoundsPoints&) = default;
};

// Source pixel (px, py) lands on the canvas at (px * scale + offset_x, py * scale + offset_y).
struct CanvasTransform {
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  double scale = 0;
  double offset_x = 0;
  double offset_y = 0;
  friend bool operator==(const CanvasTransform&, const CanvasTransform&) = default;
};

std::string_view to_string(Platform value);
std::string_view to_string(TargetKind value);

enum class FitError : std::uint8_t { ZeroSize, NonFinite };
std::string_view to_string(FitError error);

// The centred, aspect-keeping fit of a source of w by h pixels onto a W by H canvas.
// Zero or non-finite sizes are refused so that no NaN or infinity reaches a record.
base::Result<CanvasTransform, FitError> fit_canvas_transform(double source_width, double source_height,
                                                             std::uint32_t canvas_width, std::uint32_t canvas_height);

// JSON forms. Writers emit every key in declaration order; readers take the object form
// (any key order, unknown keys skipped) or the array form (exact length).
void write_json(json::Writer& out, Platform value);
void write_json(json::Writer& out, TargetKind value);
void write_json(json::Writer& out, const PixelSize& value);
void write_json(json::Writer& out, const SourceBoundsPoints& value);
void write_json(json::Writer& out, const CanvasTransform& value);

base::Result<Platform, json::Error> read_platform(const json::Value& value);
base::Result<TargetKind, json::Error> read_target_kind(const json::Value& value);
base::Result<PixelSize, json::Error> read_pixel_size(const json::Value& value);
base::Result<SourceBoundsPoints, json::Error> read_source_bounds_points(const json::Value& value);
base::Result<CanvasTransform, json::Error> read_canvas_transform(const json::Value& value);

}  // namespace capture_domain
