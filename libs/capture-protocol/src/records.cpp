/*
 * Converts the native capture protocol records to and from JSON. Writers emit keys in a fixed
 * order through json::Writer. Readers hand each record to json::read_record together with a
 * RecordSpec, which gives the record's name for errors, its keys in order and a bit mask of
 * optional keys. read_record calls the reader's on_field with the index of each key it meets, so
 * every reader's switch must follow its key array. NativeSource is the exception: its tag is read
 * first and decides which spec checks the rest.
 */
#include "capture_protocol/records.hpp"

#include <fmt/format.h>

#include <array>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace capture_protocol {
namespace {

// to_string indexes these words by the enumerator's value, so their order must match the enum
// declarations; the readers map words back through the same tables.
constexpr std::array<std::string_view, 3> kProducerWords = {"macos.screencapturekit", "android.adb",
                                                            "ios.simctl"};
constexpr std::array<std::string_view, 5> kStepTypeWords = {"click", "input", "scroll",
                                                            "navigation", "manual"};
constexpr std::array<std::string_view, 3> kSourceKindWords = {"desktop", "emulator",
                                                              "mirrored-device"};

// The first argument is the name that errors quote, as in "expected enum NativeProducer".
constexpr json::EnumSpec kProducerSpec{"enum NativeProducer", kProducerWords};
constexpr json::EnumSpec kStepTypeSpec{"enum NativeStepType", kStepTypeWords};
// The source's tag also names its variant by number, and has no object form.
constexpr json::EnumSpec kSourceKindSpec{"variant identifier", kSourceKindWords, true, false};

// Position i in each key array is the index read_record passes to on_field, and also the position
// in the array form. The writers emit keys in this same order, so the two forms stay aligned.
constexpr std::array<std::string_view, 6> kMetadataKeys = {
    "targetKind", "sourceBoundsPoints", "sourcePixelSize", "pointToPixelScale", "transform",
    "rotationDegrees"};
constexpr std::array<std::string_view, 11> kAssetKeys = {
    "id",     "sequence", "filePath",   "fileName", "mimeType", "width",
    "height", "sha256",   "capturedAt", "producer", "capture"};
constexpr std::array<std::string_view, 4> kRectKeys = {"x", "y", "width", "height"};
constexpr std::array<std::string_view, 11> kTriggerKeys = {
    "occurredAtMs", "x",    "y",   "normalizedX", "normalizedY", "label",
    "selector",     "accessibleName", "role", "rect", "url"};
constexpr std::array<std::string_view, 6> kStepKeys = {"id",           "index", "stepType",
                                                       "beforeAssetId", "afterAssetId", "trigger"};
constexpr std::array<std::string_view, 3> kCanvasKeys = {"width", "height", "framesPerSecond"};
// The tag sits among the variant's keys; it is read first, then skipped with the rest.
constexpr std::array<std::string_view, 3> kDesktopKeys = {"kind", "platform", "targetKind"};
// Shared by Emulator and MirroredDevice: with no targetKind listed, that key is refused for both.
constexpr std::array<std::string_view, 2> kPlatformOnlyKeys = {"kind", "platform"};

// Sets the bit for key index i in an optional-key mask; a mask of 64 bits covers at most 64 keys.
constexpr std::uint64_t bit(unsigned i) { return std::uint64_t{1} << i; }

// Bit 5 is rotationDegrees, so it may be omitted and is then read as an empty optional.
constexpr json::RecordSpec kMetadataSpec{"struct NativeCaptureMetadata", kMetadataKeys, bit(5)};
constexpr json::RecordSpec kAssetSpec{"struct NativeAsset", kAssetKeys};
constexpr json::RecordSpec kRectSpec{"struct NativeRect", kRectKeys};
// Bits 6 to 10 make selector through url optional; keys 0 to 5, label included, are required.
constexpr json::RecordSpec kTriggerSpec{"struct NativeTrigger", kTriggerKeys,
                                        bit(6) | bit(7) | bit(8) | bit(9) | bit(10)};
constexpr json::RecordSpec kStepSpec{"struct NativeStep", kStepKeys};
constexpr json::RecordSpec kCanvasSpec{"struct NativeCanvas", kCanvasKeys};
constexpr json::RecordSpec kDesktopSpec{"struct variant NativeSource::Desktop", kDesktopKeys};
constexpr json::RecordSpec kEmulatorSpec{"struct variant NativeSource::Emulator", kPlatformOnlyKeys};
constexpr json::RecordSpec kMirroredSpec{"struct variant NativeSource::MirroredDevice",
                                         kPlatformOnlyKeys};

template <typename T>
using Read = base::Result<T, json::Error>;

// Returns out only when read_record accepts the whole record; otherwise the error is moved into
// the failure.
template <typename T, typename F>
Read<T> finish_record(const json::Value& value, const json::RecordSpec& spec, F&& on_field, T out) {
  if (auto r = json::read_record(value, spec, on_field); !r) return base::fail(std::move(r.error()));
  return out;
}

std::string padded_id(std::string_view prefix, std::uint64_t number) {
  // {:04} pads with zeros to at least four digits and never truncates: 7 gives "0007", and 10000
  // stays "10000".
  return fmt::format("{}{:04}", prefix, number);
}

}  // namespace

std::string_view to_string(NativeProducer value) { return kProducerWords[static_cast<std::size_t>(value)]; }
std::string_view to_string(NativeStepType value) { return kStepTypeWords[static_cast<std::size_t>(value)]; }

std::string native_asset_id(std::uint64_t assets_before) { return padded_id("asset-native-", assets_before); }
std::string native_step_id(std::uint64_t steps_before) { return padded_id("step-", steps_before); }

// ---- Writing ---------------------------------------------------------------------------

void write_json(json::Writer& out, NativeProducer value) { out.string(to_string(value)); }
void write_json(json::Writer& out, NativeStepType value) { out.string(to_string(value)); }

// rotationDegrees is always written, as null when absent, so every metadata object carries all six
// keys.
void write_json(json::Writer& out, const NativeCaptureMetadata& value) {
  out.begin_object();
  out.key("targetKind");
  capture_domain::write_json(out, value.target_kind);
  out.key("sourceBoundsPoints");
  capture_domain::write_json(out, value.source_bounds_points);
  out.key("sourcePixelSize");
  capture_domain::write_json(out, value.source_pixel_size);
  out.key("pointToPixelScale");
  out.f64(value.point_to_pixel_scale);
  out.key("transform");
  capture_domain::write_json(out, value.transform);
  out.key("rotationDegrees");
  if (value.rotation_degrees) {
    out.u64(*value.rotation_degrees);
  } else {
    out.null();
  }
  out.end_object();
}

void write_json(json::Writer& out, const NativeAsset& value) {
  out.begin_object();
  out.key("id");
  out.string(value.id);
  out.key("sequence");
  out.u64(value.sequence);
  out.key("filePath");
  out.string(value.file_path);
  out.key("fileName");
  out.string(value.file_name);
  out.key("mimeType");
  out.string(value.mime_type);
  out.key("width");
  out.u64(value.width);
  out.key("height");
  out.u64(value.height);
  out.key("sha256");
  out.string(value.sha256);
  out.key("capturedAt");
  out.string(value.captured_at);
  out.key("producer");
  write_json(out, value.producer);
  out.key("capture");
  write_json(out, value.capture);
  out.end_object();
}

void write_json(json::Writer& out, const NativeRect& value) {
  // The shared xywh helper writes the same key order x, y, width, height that kRectKeys expects.
  capture_domain::write_xywh(out, value.x, value.y, value.width, value.height);
}

// Optional strings and rect are written as null when absent, so all eleven keys always appear; an
// empty string is a present value.
void write_json(json::Writer& out, const NativeTrigger& value) {
  out.begin_object();
  out.key("occurredAtMs");
  out.u64(value.occurred_at_ms);
  out.key("x");
  out.f64(value.x);
  out.key("y");
  out.f64(value.y);
  out.key("normalizedX");
  out.f64(value.normalized_x);
  out.key("normalizedY");
  out.f64(value.normalized_y);
  out.key("label");
  out.string(value.label);
  out.key("selector");
  out.optional_string(value.selector);
  out.key("accessibleName");
  out.optional_string(value.accessible_name);
  out.key("role");
  out.optional_string(value.role);
  out.key("rect");
  if (value.rect) {
    write_json(out, *value.rect);
  } else {
    out.null();
  }
  out.key("url");
  out.optional_string(value.url);
  out.end_object();
}

void write_json(json::Writer& out, const NativeStep& value) {
  out.begin_object();
  out.key("id");
  out.string(value.id);
  out.key("index");
  out.u64(value.index);
  out.key("stepType");
  write_json(out, value.step_type);
  out.key("beforeAssetId");
  out.string(value.before_asset_id);
  out.key("afterAssetId");
  out.string(value.after_asset_id);
  out.key("trigger");
  write_json(out, value.trigger);
  out.end_object();
}

// The kind word comes from the variant's index, so the order of the variant's alternatives must
// match kSourceKindWords, the same mapping read_native_source uses: 0 Desktop, 1 Emulator, 2
// MirroredDevice. Every alternative has a platform, which is why std::visit can write it; only
// Desktop adds targetKind.
void write_json(json::Writer& out, const NativeSource& value) {
  out.begin_object();
  out.key("kind");
  out.string(kSourceKindWords[value.variant.index()]);
  out.key("platform");
  std::visit([&](const auto& v) { capture_domain::write_json(out, v.platform); }, value.variant);
  if (const auto* desktop = std::get_if<NativeSource::Desktop>(&value.variant)) {
    out.key("targetKind");
    capture_domain::write_json(out, desktop->target_kind);
  }
  out.end_object();
}

void write_json(json::Writer& out, const NativeCanvas& value) {
  out.begin_object();
  out.key("width");
  out.u64(value.width);
  out.key("height");
  out.u64(value.height);
  out.key("framesPerSecond");
  out.u64(value.frames_per_second);
  out.end_object();
}

// assets and steps are written in vector order, and empty vectors still produce their keys with
// empty arrays.
void write_json(json::Writer& out, const NativeCaptureManifestV1& value) {
  out.begin_object();
  out.key("protocolVersion");
  out.u64(value.protocol_version);
  out.key("sessionId");
  out.string(value.session_id);
  out.key("projectId");
  out.string(value.project_id);
  out.key("title");
  out.string(value.title);
  out.key("createdAt");
  out.string(value.created_at);
  out.key("source");
  write_json(out, value.source);
  out.key("canvas");
  write_json(out, value.canvas);
  out.key("assets");
  out.begin_array();
  for (const auto& asset : value.assets) write_json(out, asset);
  out.end_array();
  out.key("steps");
  out.begin_array();
  for (const auto& step : value.steps) write_json(out, step);
  out.end_array();
  out.end_object();
}

// The result comes from out.finish(), which is where a sink failure such as a full disk shows up
// as an error string.
base::Result<void, std::string> NativeCaptureManifestV1::serialize(json::Sink& sink) const {
  json::Writer out(sink, json::Style::Indented);
  write_json(out, *this);
  return out.finish();
}

// ---- Reading ---------------------------------------------------------------------------

Read<NativeProducer> read_native_producer(const json::Value& value) {
  NativeProducer out{};
  if (auto r = json::read_enum_into(value, kProducerSpec, out); !r) return base::fail(r.error());
  return out;
}

Read<NativeStepType> read_native_step_type(const json::Value& value) {
  NativeStepType out{};
  if (auto r = json::read_enum_into(value, kStepTypeSpec, out); !r) return base::fail(r.error());
  return out;
}

// The cases follow kMetadataKeys; default is index 5, rotationDegrees, read into an optional.
Read<NativeCaptureMetadata> read_native_capture_metadata(const json::Value& value) {
  NativeCaptureMetadata m;
  auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      case 0: return json::read_with(f, m.target_kind, capture_domain::read_target_kind);
      case 1: return json::read_with(f, m.source_bounds_points, capture_domain::read_source_bounds_points);
      case 2: return json::read_with(f, m.source_pixel_size, capture_domain::read_pixel_size);
      case 3: return json::read_into(f, m.point_to_pixel_scale);
      case 4: return json::read_with(f, m.transform, capture_domain::read_canvas_transform);
      default: return json::read_into(f, m.rotation_degrees);
    }
  };
  if (auto r = json::read_record(value, kMetadataSpec, on_field); !r) return base::fail(r.error());
  return m;
}

Read<NativeAsset> read_native_asset(const json::Value& value) {
  NativeAsset a;
  // The cases follow kAssetKeys; default is index 10, the nested capture metadata, whose errors
  // come back through read_with.
  auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      case 0: return json::read_into(f, a.id);
      case 1: return json::read_into(f, a.sequence);
      case 2: return json::read_into(f, a.file_path);
      case 3: return json::read_into(f, a.file_name);
      case 4: return json::read_into(f, a.mime_type);
      case 5: return json::read_into(f, a.width);
      case 6: return json::read_into(f, a.height);
      case 7: return json::read_into(f, a.sha256);
      case 8: return json::read_into(f, a.captured_at);
      case 9: return json::read_with(f, a.producer, read_native_producer);
      default: return json::read_with(f, a.capture, read_native_capture_metadata);
    }
  };
  if (auto r = json::read_record(value, kAssetSpec, on_field); !r) return base::fail(r.error());
  return a;
}

Read<NativeRect> read_native_rect(const json::Value& value) {
  NativeRect rect;
  // The pointers follow kRectKeys, so on_field only sees indices 0 to 3, the four keys of the
  // spec.
  double* fields[] = {&rect.x, &rect.y, &rect.width, &rect.height};
  auto on_field = [&](std::size_t i, const json::Value& f) { return json::read_into(f, *fields[i]); };
  if (auto r = json::read_record(value, kRectSpec, on_field); !r) return base::fail(r.error());
  return rect;
}

// The cases follow kTriggerKeys; the optional keys 6 to 10 read null as an empty value, and rect
// uses the nested rect reader.
Read<NativeTrigger> read_native_trigger(const json::Value& value) {
  NativeTrigger t;
  auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      case 0: return json::read_into(f, t.occurred_at_ms);
      case 1: return json::read_into(f, t.x);
      case 2: return json::read_into(f, t.y);
      case 3: return json::read_into(f, t.normalized_x);
      case 4: return json::read_into(f, t.normalized_y);
      case 5: return json::read_into(f, t.label);
      case 6: return json::read_into(f, t.selector);
      case 7: return json::read_into(f, t.accessible_name);
      case 8: return json::read_into(f, t.role);
      case 9: return json::read_with(f, t.rect, read_native_rect);
      default: return json::read_into(f, t.url);
    }
  };
  if (auto r = json::read_record(value, kTriggerSpec, on_field); !r) return base::fail(r.error());
  return t;
}

Read<NativeStep> read_native_step(const json::Value& value) {
  NativeStep s;
  // The cases follow kStepKeys; default is index 5, the nested trigger.
  auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      case 0: return json::read_into(f, s.id);
      case 1: return json::read_into(f, s.index);
      case 2: return json::read_with(f, s.step_type, read_native_step_type);
      case 3: return json::read_into(f, s.before_asset_id);
      case 4: return json::read_into(f, s.after_asset_id);
      default: return json::read_with(f, s.trigger, read_native_trigger);
    }
  };
  if (auto r = json::read_record(value, kStepSpec, on_field); !r) return base::fail(r.error());
  return s;
}

Read<NativeSource> read_native_source(const json::Value& value) {
  // The tag first: it decides which keys the rest of the record may hold.
  std::optional<json::Value> tag;
  // Every member is scanned so that a second "kind" is refused even when it comes after the first;
  // a missing kind is reported at the end of the object.
  if (value.is_object()) {
    for (const json::Member& member : value.members()) {
      if (member.key != "kind") continue;
      if (tag) return base::fail(member.key_value.error("duplicate field `kind`"));
      tag = member.value;
    }
    if (!tag) return base::fail(value.error_at_end("missing field `kind`"));
  } else if (value.is_array()) {
    if (value.size() == 0) {
      return base::fail(value.error_at_end("invalid length 0, expected tag of NativeSource"));
    }
    // In the array form the tag is the first element, and the length is checked later against the
    // chosen spec.
    tag = *value.elements().begin();
  } else {
    return base::fail(json::invalid_type(value, "internally tagged enum NativeSource"));
  }
  // The tag may be a word or an index: 1 gives emulator, while 3 and a map are refused.
  auto kind = json::read_enum(*tag, kSourceKindSpec);
  if (!kind) return base::fail(kind.error());

  NativeSource source;
  Platform platform{};
  TargetKind target_kind{};
  // Index 0 selects Desktop, 1 Emulator and anything else MirroredDevice, the same order as
  // kSourceKindWords.
  const json::RecordSpec& spec = *kind == 0 ? kDesktopSpec : *kind == 1 ? kEmulatorSpec : kMirroredSpec;
  auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      // Index 0 is the tag, already checked above, so it is only skipped here while read_record
      // still validates the rest.
      case 0: return {};  // the tag, read above
      case 1: return json::read_with(f, platform, capture_domain::read_platform);
      // Only the desktop spec has a key at index 2, so this branch fills target_kind only for
      // Desktop.
      default: return json::read_with(f, target_kind, capture_domain::read_target_kind);
    }
  };
  if (auto r = json::read_record(value, spec, on_field); !r) return base::fail(r.error());
  // The variant is built only after the whole record is accepted; Emulator and MirroredDevice drop
  // target_kind, which keeps its default.
  switch (*kind) {
    case 0: source.variant = NativeSource::Desktop{platform, target_kind}; break;
    case 1: source.variant = NativeSource::Emulator{platform}; break;
    default: source.variant = NativeSource::MirroredDevice{platform}; break;
  }
  return source;
}

Read<NativeCanvas> read_native_canvas(const json::Value& value) {
  NativeCanvas c;
  std::uint32_t* fields[] = {&c.width, &c.height, &c.frames_per_second};
  // The pointers follow kCanvasKeys, and each value is read as u32, so floats such as 1920.5 are
  // refused.
  auto on_field = [&](std::size_t i, const json::Value& f) { return json::read_into(f, *fields[i]); };
  if (auto r = json::read_record(value, kCanvasSpec, on_field); !r) return base::fail(r.error());
  return c;
}

}  // namespace capture_protocol
