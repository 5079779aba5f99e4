/*
 * Defines the JSON form of the capture manifest and its parts. Each struct gets one constexpr
 * record description that maps its members to camelCase keys, and that same description both
 * writes and reads the struct, so the two directions stay in step. Enums travel as words from
 * fixed tables indexed by the enum value. NativeSource is a variant told apart by its "kind" tag.
 * Asset and step ids are zero-padded counters built by padded_id.
 */
#include "capture_protocol/manifest.hpp"

#include <fmt/format.h>

#include <array>

#include "json/record.hpp"

namespace capture_protocol {
namespace {

namespace cd = capture_domain;
namespace key = manifest_key;

// Word i names enum value i, so this order must match NativeProducer's numbering; to_string
// indexes the table by the cast value.
constexpr std::array<std::string_view, 3> kProducerWords = {"macos.screencapturekit", "android.adb", "ios.simctl"};
// The same scheme for NativeStepType: click is 0, and so on through manual, which is 4.
constexpr std::array<std::string_view, 5> kStepTypeWords = {"click", "input", "scroll", "navigation", "manual"};

// Each spec pairs a type name with its word table. The producer field in kAsset and
// read_native_producer both use the same spec.
constexpr json::EnumSpec kProducerSpec{"enum NativeProducer", kProducerWords};
constexpr json::EnumSpec kStepTypeSpec{"enum NativeStepType", kStepTypeWords};

// Nested values are given the reader for their type; plain numbers, strings and the optional
// rotation need none.
constexpr auto kMetadata = json::record<NativeCaptureMetadata>(
    "struct NativeCaptureMetadata",
    json::field("targetKind", &NativeCaptureMetadata::target_kind, cd::read_target_kind),
    json::field("sourceBoundsPoints", &NativeCaptureMetadata::source_bounds_points, cd::read_source_bounds_points),
    json::field("sourcePixelSize", &NativeCaptureMetadata::source_pixel_size, cd::read_pixel_size),
    json::field("pointToPixelScale", &NativeCaptureMetadata::point_to_pixel_scale),
    json::field("transform", &NativeCaptureMetadata::transform, cd::read_canvas_transform),
    json::field("rotationDegrees", &NativeCaptureMetadata::rotation_degrees));

// The id, filePath and sha256 keys come from manifest_key, because other readers look those keys
// up directly in the document. Changing one of them here would make those readers miss it.
constexpr auto kAsset = json::record<NativeAsset>(
    "struct NativeAsset", json::field(key::kId, &NativeAsset::id), json::field("sequence", &NativeAsset::sequence),
    json::field(key::kFilePath, &NativeAsset::file_path), json::field("fileName", &NativeAsset::file_name),
    json::field("mimeType", &NativeAsset::mime_type), json::field("width", &NativeAsset::width),
    json::field("height", &NativeAsset::height), json::field(key::kSha256, &NativeAsset::sha256),
    json::field("capturedAt", &NativeAsset::captured_at),
    json::field("producer", &NativeAsset::producer, kProducerSpec),
    json::field("capture", &NativeAsset::capture, read_native_capture_metadata));

constexpr auto kRect =
    json::record<NativeRect>("struct NativeRect", json::field("x", &NativeRect::x), json::field("y", &NativeRect::y),
                             json::field("width", &NativeRect::width), json::field("height", &NativeRect::height));

// The selector, accessibleName, role, rect and url members are optionals; rect is read through
// read_native_rect.
constexpr auto kTrigger = json::record<NativeTrigger>(
    "struct NativeTrigger", json::field("occurredAtMs", &NativeTrigger::occurred_at_ms),
    json::field("x", &NativeTrigger::x), json::field("y", &NativeTrigger::y),
    json::field("normalizedX", &NativeTrigger::normalized_x), json::field("normalizedY", &NativeTrigger::normalized_y),
    json::field("label", &NativeTrigger::label), json::field("selector", &NativeTrigger::selector),
    json::field("accessibleName", &NativeTrigger::accessible_name), json::field("role", &NativeTrigger::role),
    json::field("rect", &NativeTrigger::rect, read_native_rect), json::field("url", &NativeTrigger::url));

// stepType is written and read as its word through kStepTypeSpec, for example "scroll" for Scroll.
constexpr auto kStep = json::record<NativeStep>("struct NativeStep", json::field(key::kId, &NativeStep::id),
                                                json::field("index", &NativeStep::index),
                                                json::field("stepType", &NativeStep::step_type, kStepTypeSpec),
                                                json::field("beforeAssetId", &NativeStep::before_asset_id),
                                                json::field("afterAssetId", &NativeStep::after_asset_id),
                                                json::field("trigger", &NativeStep::trigger, read_native_trigger));

// The tag sits among each variant's keys: read first, then skipped with the rest.
using Desktop = NativeSource::Desktop;
using Emulator = NativeSource::Emulator;
using Mirrored = NativeSource::MirroredDevice;
// The alternatives follow the variant's order, which is desktop, emulator, then mirrored-device.
// The "kind" value picks which record reads an object.
constexpr auto kSource = json::tagged<decltype(NativeSource::variant)>(
    "NativeSource", {.accept_index = true},
    json::record<Desktop>("struct variant NativeSource::Desktop", json::tag("kind", "desktop"),
                          json::field("platform", &Desktop::platform, cd::read_platform),
                          json::field("targetKind", &Desktop::target_kind, cd::read_target_kind)),
    json::record<Emulator>("struct variant NativeSource::Emulator", json::tag("kind", "emulator"),
                           json::field("platform", &Emulator::platform, cd::read_platform)),
    json::record<Mirrored>("struct variant NativeSource::MirroredDevice", json::tag("kind", "mirrored-device"),
                           json::field("platform", &Mirrored::platform, cd::read_platform)));

// framesPerSecond holds the canvas's rate, which defaults to 30 in the struct.
constexpr auto kCanvas = json::record<NativeCanvas>("struct NativeCanvas", json::field("width", &NativeCanvas::width),
                                                    json::field("height", &NativeCanvas::height),
                                                    json::field("framesPerSecond", &NativeCanvas::frames_per_second));

// A header field as a member of the manifest that opens with the header.
template <typename M>
constexpr M NativeCaptureManifestV1::*head(M NativeSessionHeader::*member) {
  // The return converts implicitly: a pointer to a member of the public base NativeSessionHeader
  // is also a pointer to that member of NativeCaptureManifestV1. This lets kManifest list header
  // fields as members of the manifest type.
  return member;
}

// The header's fields come first, then the assets and the steps, which are vectors of the records
// above.
constexpr auto kManifest = json::record<NativeCaptureManifestV1>(
    "struct NativeCaptureManifestV1", json::field("protocolVersion", head(&NativeSessionHeader::protocol_version)),
    json::field("sessionId", head(&NativeSessionHeader::session_id)),
    json::field(key::kProjectId, head(&NativeSessionHeader::project_id)),
    json::field("title", head(&NativeSessionHeader::title)),
    json::field("createdAt", head(&NativeSessionHeader::created_at)),
    json::field("source", head(&NativeSessionHeader::source)),
    json::field("canvas", head(&NativeSessionHeader::canvas)),
    json::field(key::kAssets, &NativeCaptureManifestV1::assets),
    json::field(key::kSteps, &NativeCaptureManifestV1::steps));

// The {:04} format pads to at least four digits, so 7 gives "asset-native-0007". From 10000 upward
// the number simply grows wider, so 12345 gives "step-12345".
std::string padded_id(std::string_view prefix, std::uint64_t number) { return fmt::format("{}{:04}", prefix, number); }

}  // namespace

// The enum value is the index into the table, so AndroidAdb (1) gives "android.adb".
std::string_view to_string(NativeProducer value) { return kProducerWords[static_cast<std::size_t>(value)]; }
std::string_view to_string(NativeStepType value) { return kStepTypeWords[static_cast<std::size_t>(value)]; }

// The id counts the assets that came before, so the first asset is "asset-native-0000".
std::string native_asset_id(std::uint64_t assets_before) { return padded_id("asset-native-", assets_before); }
std::string native_step_id(std::uint64_t steps_before) { return padded_id("step-", steps_before); }

// ---- Writing ---------------------------------------------------------------------------

void write_json(json::Writer& out, NativeProducer value) { out.string(to_string(value)); }
// A step type is written as its bare word string.
void write_json(json::Writer& out, NativeStepType value) { out.string(to_string(value)); }
void write_json(json::Writer& out, const NativeCaptureMetadata& value) { kMetadata.write(out, value); }
void write_json(json::Writer& out, const NativeAsset& value) { kAsset.write(out, value); }
void write_json(json::Writer& out, const NativeRect& value) { kRect.write(out, value); }
void write_json(json::Writer& out, const NativeTrigger& value) { kTrigger.write(out, value); }
void write_json(json::Writer& out, const NativeStep& value) { kStep.write(out, value); }
void write_json(json::Writer& out, const NativeSource& value) { kSource.write(out, value.variant); }
void write_json(json::Writer& out, const NativeCanvas& value) { kCanvas.write(out, value); }
// The whole manifest goes through kManifest, so its fields, including header, assets and steps,
// follow that description.
void write_json(json::Writer& out, const NativeCaptureManifestV1& value) { kManifest.write(out, value); }

// write_json reports nothing, so any sink failure during the write surfaces only through finish.
// That is why the result is returned.
base::Result<void, std::string> NativeCaptureManifestV1::serialize(json::Sink& sink) const {
  json::Writer out(sink, json::Style::Indented);
  write_json(out, *this);
  return out.finish();
}

// ---- Reading ---------------------------------------------------------------------------

template <typename T>
using Read = base::Result<T, json::Error>;

// Looks the word up in kProducerSpec's table and converts the position it finds to NativeProducer.
Read<NativeProducer> read_native_producer(const json::Value& value) {
  return json::read_enum_as<NativeProducer>(value, kProducerSpec);
}

Read<NativeStepType> read_native_step_type(const json::Value& value) {
  return json::read_enum_as<NativeStepType>(value, kStepTypeSpec);
}

Read<NativeCaptureMetadata> read_native_capture_metadata(const json::Value& value) { return kMetadata.read(value); }
Read<NativeAsset> read_native_asset(const json::Value& value) { return kAsset.read(value); }
Read<NativeRect> read_native_rect(const json::Value& value) { return kRect.read(value); }
Read<NativeTrigger> read_native_trigger(const json::Value& value) { return kTrigger.read(value); }
Read<NativeStep> read_native_step(const json::Value& value) { return kStep.read(value); }
Read<NativeCanvas> read_native_canvas(const json::Value& value) { return kCanvas.read(value); }

// kSource reads only the bare variant. The result is wrapped in NativeSource here, and an error is
// passed on unchanged.
Read<NativeSource> read_native_source(const json::Value& value) {
  auto variant = kSource.read(value);
  if (!variant) return base::fail(std::move(variant.error()));
  return NativeSource{*variant};
}

}  // namespace capture_protocol
