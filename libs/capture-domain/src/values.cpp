/*
 * Provides word names, JSON forms and the canvas fit for the domain's small value types. Each enum
 * maps to a word by indexing a word array with its numeric value. Each record is described once as
 * a json::record field list, and that one description drives both writing and reading, so key
 * names and key order live in one place. fit_canvas_transform derives a scale and centring offsets
 * from source and canvas sizes, and refuses input that would put zero, NaN or infinity into a
 * record.
 */
#include "capture_domain/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "json/record.hpp"

namespace capture_domain {
namespace {

// Word i names the enumerator whose value is i, so these arrays must keep the enums' order.
constexpr std::array<std::string_view, 4> kPlatformWords = {"macos", "windows", "ios", "android"};
constexpr std::array<std::string_view, 4> kTargetKindWords = {"window", "display", "emulator", "mirrored-device"};

// The quoted name is what refusal messages report, for example "expected enum TargetKind".
constexpr json::EnumSpec kPlatformSpec{"enum Platform", kPlatformWords};
constexpr json::EnumSpec kTargetKindSpec{"enum TargetKind", kTargetKindWords};

// These three geometry records skip keys they do not know.
constexpr json::RecordOptions kSkipUnknown{.unknown = json::UnknownKeys::Skip};

constexpr auto kPixelSize =
    json::record<PixelSize>("struct PixelSize", kSkipUnknown, json::field("width", &PixelSize::width),
                            json::field("height", &PixelSize::height));

constexpr auto kBounds = json::record<SourceBoundsPoints>(
    "struct SourceBoundsPoints", kSkipUnknown, json::field("x", &SourceBoundsPoints::x),
    json::field("y", &SourceBoundsPoints::y), json::field("width", &SourceBoundsPoints::width),
    json::field("height", &SourceBoundsPoints::height));

// Field order here sets the order of written keys and of array-form elements, for example
// [canvasWidth, canvasHeight, scale, offsetX, offsetY].
constexpr auto kTransform = json::record<CanvasTransform>(
    "struct CanvasTransform", kSkipUnknown, json::field("canvasWidth", &CanvasTransform::canvas_width),
    json::field("canvasHeight", &CanvasTransform::canvas_height), json::field("scale", &CanvasTransform::scale),
    json::field("offsetX", &CanvasTransform::offset_x), json::field("offsetY", &CanvasTransform::offset_y));

}  // namespace

std::string_view to_string(Platform value) { return kPlatformWords[static_cast<std::size_t>(value)]; }
std::string_view to_string(TargetKind value) { return kTargetKindWords[static_cast<std::size_t>(value)]; }

std::string_view to_string(FitError error) {
  return error == FitError::ZeroSize ? "source or canvas size is zero" : "source or canvas size is not finite";
}

base::Result<CanvasTransform, FitError> fit_canvas_transform(double w, double h, std::uint32_t canvas_width,
                                                             std::uint32_t canvas_height) {
  // This check comes first because NaN would also fail the `> 0` tests below and be misreported as
  // ZeroSize. Negative sizes count as ZeroSize.
  if (!std::isfinite(w) || !std::isfinite(h)) return base::fail(FitError::NonFinite);
  if (!(w > 0) || !(h > 0) || canvas_width == 0 || canvas_height == 0) {
    return base::fail(FitError::ZeroSize);
  }
  const double cw = canvas_width;
  const double ch = canvas_height;
  // The smaller ratio picks the limiting side. For 1440x900 on 1920x1080, the ratios are 1.333 and
  // 1.2, so the scale is 1.2. The placed width is then 1728, giving offset_x (1920 - 1728) / 2 =
  // 96 and offset_y 0.
  const double scale = std::min(cw / w, ch / h);
  // Offsets are never negative, which manifest readers refuse, and a filled side is placed exactly
  // at 0: scale x size can land a hair either side of the side it fills (1728 / 1234 x 1234 is
  // 1728.0000000000002). For whole pixel counts, which every capture measures, the exact integer
  // ratio says which side is filled.
  const auto margin = [](double side, double placed_size) { return std::max(0.0, (side - placed_size) / 2); };
  double offset_x = margin(cw, w * scale);
  double offset_y = margin(ch, h * scale);
  // A size must be integer-valued and no larger than UINT32_MAX for the casts below to be exact.
  const auto whole = [](double size) { return size == std::floor(size) && size <= UINT32_MAX; };
  if (whole(w) && whole(h)) {
    // The ratio test cw/w <= ch/h is equivalent to cw*h <= ch*w, which 64-bit integers evaluate
    // with no rounding. For 1344x840 on 1728x1080, both products are 1451520, so both offsets
    // become +0.
    const std::uint64_t across = std::uint64_t{canvas_width} * static_cast<std::uint32_t>(h);
    const std::uint64_t down = std::uint64_t{canvas_height} * static_cast<std::uint32_t>(w);
    if (across <= down) offset_x = 0;
    if (down <= across) offset_y = 0;
  }
  // Subnormal sources can still overflow the ratio.
  if (!std::isfinite(scale) || !std::isfinite(offset_x) || !std::isfinite(offset_y)) {
    return base::fail(FitError::NonFinite);
  }
  return CanvasTransform{canvas_width, canvas_height, scale, offset_x, offset_y};
}

// Enums are written as their bare word strings.
void write_json(json::Writer& out, Platform value) { out.string(to_string(value)); }
void write_json(json::Writer& out, TargetKind value) { out.string(to_string(value)); }
void write_json(json::Writer& out, const PixelSize& value) { kPixelSize.write(out, value); }
void write_json(json::Writer& out, const SourceBoundsPoints& value) { kBounds.write(out, value); }
void write_json(json::Writer& out, const CanvasTransform& value) { kTransform.write(out, value); }

base::Result<Platform, json::Error> read_platform(const json::Value& value) {
  return json::read_enum_as<Platform>(value, kPlatformSpec);
}

base::Result<TargetKind, json::Error> read_target_kind(const json::Value& value) {
  return json::read_enum_as<TargetKind>(value, kTargetKindSpec);
}

base::Result<PixelSize, json::Error> read_pixel_size(const json::Value& value) { return kPixelSize.read(value); }

base::Result<SourceBoundsPoints, json::Error> read_source_bounds_points(const json::Value& value) {
  return kBounds.read(value);
}

base::Result<CanvasTransform, json::Error> read_canvas_transform(const json::Value& value) {
  return kTransform.read(value);
}

}  // namespace capture_domain
