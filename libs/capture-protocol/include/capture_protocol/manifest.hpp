#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capture_domain/interaction_batcher.hpp"
#include "capture_domain/values.hpp"

namespace json {
class Writer;
class Value;
class Sink;
struct Error;
}  // namespace json

namespace capture_protocol {

using capture_domain::CanvasTransform;
using capture_domain::PixelSize;
using capture_domain::Platform;
using capture_domain::SourceBoundsPoints;
using capture_domain::TargetKind;

// The manifest's keys that a reader looks up in the document itself, without reading it
// through read_native_*; the writer below uses the same names.
namespace manifest_key {
inline constexpr std::string_view kProjectId = "projectId";
inline constexpr std::string_view kAssets = "assets";
inline constexpr std::string_view kSteps = "steps";
inline constexpr std::string_view kId = "id";  // of an asset and of a step
inline constexpr std::string_view kFilePath = "filePath";
inline constexpr std::string_view kSha256 = "sha256";
}  // namespace manifest_key

enum class NativeProducer : std::uint8_t { MacosScreencapturekit = 0, AndroidAdb = 1, IosSimctl = 2 };

struct NativeCaptureMetadata {
  TargetKind target_kind = TargetKind::Window;
  SourceBoundsPoints source_bounds_points;
  PixelSize source_pixel_size;
  double point_to_pixel_scale = 1;
  CanvasTransform transform;
  std::optional<std::uint16_t> rotation_degrees;
  friend bool operator==(const NativeCaptureMetadata&, const NativeCaptureMetadata&) = default;
};

struct NativeAsset {
  std::string id;
  std::uint64_t sequence = 0;
  std::string file_path;
  std::string file_name;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
  std::string captured_at;
  NativeProducer producer = NativeProducer::MacosScreencapturekit;
  NativeCaptureMetadata capture;
  friend bool operator==(const NativeAsset&, const NativeAsset&) = default;
};

enum class NativeStepType : std::uint8_t { Click = 0, Input = 1, Scroll = 2, Navigation = 3, Manual = 4 };

// The type of the step a batch of `kind` becomes; a number past the kinds is a manual step.
constexpr NativeStepType step_type(capture_domain::InteractionKind kind) {
  return kind <= capture_domain::kKindManual ? static_cast<NativeStepType>(kind) : NativeStepType::Manual;
}
static_assert(step_type(capture_domain::kKindClick) == NativeStepType::Click &&
              step_type(capture_domain::kKindInput) == NativeStepType::Input &&
              step_type(capture_domain::kKindScroll) == NativeStepType::Scroll &&
              step_type(capture_domain::kKindNavigation) == NativeStepType::Navigation &&
              step_type(capture_domain::kKindManual) == NativeStepType::Manual);

struct NativeRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const NativeRect&, const NativeRect&) = default;
};

struct NativeTrigger {
  std::uint64_t occurred_at_ms = 0;
  double x = 0;
  double y = 0;
  double normalized_x = 0;
  double normalized_y = 0;
  std::string label;
  std::optional<std::string> selector;
  std::optional<std::string> accessible_name;
  std::optional<std::string> role;
  std::optional<NativeRect> rect;
  std::optional<std::string> url;
  friend bool operator==(const NativeTrigger&, const NativeTrigger&) = default;
};

struct NativeStep {
  std::string id;
  std::uint32_t index = 0;
  NativeStepType step_type = NativeStepType::Click;
  std::string before_asset_id;
  std::string after_asset_id;
  NativeTrigger trigger;
  friend bool operator==(const NativeStep&, const NativeStep&) = default;
};

struct NativeSourceDesktop {
  Platform platform = Platform::Macos;
  TargetKind target_kind = TargetKind::Window;
  friend bool operator==(const NativeSourceDesktop&, const NativeSourceDesktop&) = default;
};
struct NativeSourceEmulator {
  Platform platform = Platform::Android;
  friend bool operator==(const NativeSourceEmulator&, const NativeSourceEmulator&) = default;
};
struct NativeSourceMirroredDevice {
  Platform platform = Platform::Ios;
  friend bool operator==(const NativeSourceMirroredDevice&, const NativeSourceMirroredDevice&) = default;
};

// Where a session's frames come from, tagged by "kind".
struct NativeSource {
  using Desktop = NativeSourceDesktop;
  using Emulator = NativeSourceEmulator;
  using MirroredDevice = NativeSourceMirroredDevice;
  std::variant<Desktop, Emulator, MirroredDevice> variant;
  friend bool operator==(const NativeSource&, const NativeSource&) = default;
};

struct NativeCanvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 30;
  friend bool operator==(const NativeCanvas&, const NativeCanvas&) = default;
};

// What a session is from its first moment on: the journal's first line, and the head of the
// manifest that finishes it.
struct NativeSessionHeader {
  std::uint16_t protocol_version = 1;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string created_at;
  NativeSource source;
  NativeCanvas canvas;
  friend bool operator==(const NativeSessionHeader&, const NativeSessionHeader&) = default;
};

// The session's header, then what it recorded.
struct NativeCaptureManifestV1 : NativeSessionHeader {
  std::vector<NativeAsset> assets;
  std::vector<NativeStep> steps;

  // Writes the indented form piece by piece to `sink`, with no newline after the final
  // brace (the durable file write adds exactly one). The error is the sink's.
  [[nodiscard]] base::Result<void, std::string> serialize(json::Sink& sink) const;
};

std::string_view to_string(NativeProducer value);
std::string_view to_string(NativeStepType value);

// "asset-native-0000": the number of assets the session had before, padded to four digits.
std::string native_asset_id(std::uint64_t assets_before);
std::string native_step_id(std::uint64_t steps_before);

void write_json(json::Writer& out, NativeProducer value);
void write_json(json::Writer& out, const NativeCaptureMetadata& value);
void write_json(json::Writer& out, const NativeAsset& value);
void write_json(json::Writer& out, NativeStepType value);
void write_json(json::Writer& out, const NativeRect& value);
void write_json(json::Writer& out, const NativeTrigger& value);
void write_json(json::Writer& out, const NativeStep& value);
void write_json(json::Writer& out, const NativeSource& value);
void write_json(json::Writer& out, const NativeCanvas& value);
void write_json(json::Writer& out, const NativeCaptureManifestV1& value);

base::Result<NativeProducer, json::Error> read_native_producer(const json::Value& value);
base::Result<NativeCaptureMetadata, json::Error> read_native_capture_metadata(const json::Value& value);
base::Result<NativeAsset, json::Error> read_native_asset(const json::Value& value);
base::Result<NativeStepType, json::Error> read_native_step_type(const json::Value& value);
base::Result<NativeRect, json::Error> read_native_rect(const json::Value& value);
base::Result<NativeTrigger, json::Error> read_native_trigger(const json::Value& value);
base::Result<NativeStep, json::Error> read_native_step(const json::Value& value);
base::Result<NativeSource, json::Error> read_native_source(const json::Value& value);
base::Result<NativeCanvas, json::Error> read_native_canvas(const json::Value& value);

}  // namespace capture_protocol
