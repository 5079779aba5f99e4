#include "capture_domain/values.hpp"

#include <array>
#include <cmath>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace capture_domain {
namespace {

constexpr std::array<std::string_view, 4> kPlatformWords = {"macos", "windows", "ios", "android"};
constexpr std::array<std::string_view, 4> kTargetKindWords = {"window", "display", "emulator",
                                                              "mirrored-device"};
constexpr std::array<std::string_view, 2> kPixelSizeKeys = {"width", "height"};
constexpr std::array<std::string_view, 4> kBoundsKeys = {"x", "y", "width", "height"};
constexpr std::array<std::string_view, 5> kTransformKeys = {"canvasWidth", "canvasHeight", "scale",
                                                            "offsetX", "offsetY"};

constexpr json::EnumSpec kPlatformSpec{"enum Platform", kPlatformWords};
constexpr json::EnumSpec kTargetKindSpec{"enum TargetKind", kTargetKindWords};
// These three geometry records skip keys they do not know.
constexpr json::RecordSpec kPixelSizeSpec{"struct PixelSize", kPixelSizeKeys, 0, json::UnknownKeys::Skip};
constexpr json::RecordSpec kBoundsSpec{"struct SourceBoundsPoints", kBoundsKeys, 0,
                                       json::UnknownKeys::Skip};
constexpr json::RecordSpec kTransformSpec{"struct CanvasTransform", kTransformKeys, 0,
                                          json::UnknownKeys::Skip};

}  // namespace

std::string_view to_string(Platform value) { return kPlatformWords[static_cast<std::size_t>(value)]; }
std::string_view to_string(TargetKind value) {
  return kTargetKindWords[static_cast<std::size_t>(value)];
}

std::string_view to_string(FitError error) {
  return error == FitError::ZeroSize ? "source or canvas size is zero"
                                     : "source or canvas size is not finite";
}

base::Result<CanvasTransform, FitError> fit_canvas_transform(double w, double h,
                                                             std::uint32_t canvas_width,
                                                             std::uint32_t canvas_height) {
  if (!std::isfinite(w) || !std::isfinite(h)) return base::fail(FitError::NonFinite);
  if (!(w > 0) || !(h > 0) || canvas_width == 0 || canvas_height == 0) {
    return base::fail(FitError::ZeroSize);
  }
  const double cw = canvas_width;
  const double ch = canvas_height;
  const double scale = std::min(cw / w, ch / h);
  const double offset_x = (cw - w * scale) / 2;
  const double offset_y = (ch - h * scale) / 2;
  // Subnormal sources can still overflow the ratio.
  if (!std::isfinite(scale) || !std::isfinite(offset_x) || !std::isfinite(offset_y)) {
    return base::fail(FitError::NonFinite);
  }
  return CanvasTransform{canvas_width, canvas_height, scale, offset_x, offset_y};
}

void write_json(json::Writer& out, Platform value) { out.string(to_string(value)); }
void write_json(json::Writer& out, TargetKind value) { out.string(to_string(value)); }

void write_json(json::Writer& out, const PixelSize& value) {
  out.begin_object();
  out.key("width");
  out.u64(value.width);
  out.key("height");
  out.u64(value.height);
  out.end_object();
}

void write_xywh(json::Writer& out, double x, double y, double width, double height) {
  out.begin_object();
  out.key("x");
  out.f64(x);
  out.key("y");
  out.f64(y);
  out.key("width");
  out.f64(width);
  out.key("height");
  out.f64(height);
  out.end_object();
}

void write_json(json::Writer& out, const SourceBoundsPoints& value) {
  write_xywh(out, value.x, value.y, value.width, value.height);
}

void write_json(json::Writer& out, const CanvasTransform& value) {
  out.begin_object();
  out.key("canvasWidth");
  out.u64(value.canvas_width);
  out.key("canvasHeight");
  out.u64(value.canvas_height);
  out.key("scale");
  out.f64(value.scale);
  out.key("offsetX");
  out.f64(value.offset_x);
  out.key("offsetY");
  out.f64(value.offset_y);
  out.end_object();
}

base::Result<Platform, json::Error> read_platform(const json::Value& value) {
  Platform out{};
  if (auto r = json::read_enum_into(value, kPlatformSpec, out); !r) return base::fail(r.error());
  return out;
}

base::Result<TargetKind, json::Error> read_target_kind(const json::Value& value) {
  TargetKind out{};
  if (auto r = json::read_enum_into(value, kTargetKindSpec, out); !r) return base::fail(r.error());
  return out;
}

base::Result<PixelSize, json::Error> read_pixel_size(const json::Value& value) {
  PixelSize out;
  auto r = json::read_record(value, kPixelSizeSpec, [&](std::size_t i, const json::Value& f) {
    return i == 0 ? json::read_into(f, out.width) : json::read_into(f, out.height);
  });
  if (!r) return base::fail(r.error());
  return out;
}

base::Result<SourceBoundsPoints, json::Error> read_source_bounds_points(const json::Value& value) {
  SourceBoundsPoints out;
  double* fields[] = {&out.x, &out.y, &out.width, &out.height};
  auto r = json::read_record(value, kBoundsSpec, [&](std::size_t i, const json::Value& f) {
    return json::read_into(f, *fields[i]);
  });
  if (!r) return base::fail(r.error());
  return out;
}

base::Result<CanvasTransform, json::Error> read_canvas_transform(const json::Value& value) {
  CanvasTransform out;
  auto r = json::read_record(value, kTransformSpec,
                             [&](std::size_t i, const json::Value& f) -> json::ReadResult {
                               switch (i) {
                                 case 0: return json::read_into(f, out.canvas_width);
                                 case 1: return json::read_into(f, out.canvas_height);
                                 case 2: return json::read_into(f, out.scale);
                                 case 3: return json::read_into(f, out.offset_x);
                                 default: return json::read_into(f, out.offset_y);
                               }
                             });
  if (!r) return base::fail(r.error());
  return out;
}

}  // namespace capture_domain
