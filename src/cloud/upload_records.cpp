/*
 * Reads the upload commands the page sends into CloudUploadCommands and writes CloudUploadSnapshot
 * back out. Assets, commands and snapshot are described by json::record tables; for assets and
 * commands, reading accepts an object, skipping unknown keys, or an array of values in field
 * order. Steps are read by hand, because every key but clientStepId must be kept. Free-form values
 * (project, an asset's capture, a step's extra keys) are stored as JsonText: compact text with
 * sorted keys, produced by read_json_text and written again by write_json. parse_upload_commands
 * turns either a parse failure or a shape failure into the reader's display text.
 */
#include "cloud/upload_records.hpp"

#include <utility>

#include "json/free_form.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

// clientStepId must be a string and appear once; every other key goes into `rest` as sorted
// JsonText, and insert_or_assign keeps the last value of a repeated extra key. For example,
// {"z":{"b":1,"a":2},"clientStepId":"s1"} gives rest["z"] = {"a":2,"b":1}.
base::Result<CloudStepCommand, json::Error> read_step(const json::Value& value) {
  // Only an object: its keys other than the id are carried on, so there is no array order.
  if (!value.is_object()) return base::fail(json::invalid_type(value, "struct CloudStepCommand"));
  CloudStepCommand step;
  bool has_id = false;
  for (const json::Member& member : value.members()) {
    if (member.key == "clientStepId") {
      if (has_id) return base::fail(member.key_value.error("duplicate field `clientStepId`"));
      if (auto r = json::read_into(member.value, step.client_step_id); !r) return base::fail(std::move(r.error()));
      has_id = true;
      continue;
    }
    auto kept = read_json_text(member.value);
    if (!kept) return base::fail(std::move(kept.error()));
    step.rest.insert_or_assign(std::string(member.key), std::move(*kept));
  }
  // This is checked only after the loop, since the id may sit at any position among the keys.
  if (!has_id) return base::fail(json::detail::missing_field(value, "clientStepId"));
  return step;
}

// Reads an array element by element and stops at the first failing element, returning its error
// unchanged. Anything that is not an array is refused as "a sequence"; an empty array gives an
// empty vector.
template <typename T, typename Read>
base::Result<std::vector<T>, json::Error> read_sequence(const json::Value& value, Read read) {
  if (!value.is_array()) return base::fail(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const json::Value element : value.elements()) {
    auto item = read(element);
    if (!item) return base::fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Shared by the asset and command tables, so keys they do not name, such as "sequence" or "seq",
// are ignored rather than refused.
constexpr json::RecordOptions kSkipUnknown{json::UnknownKeys::Skip, true};

// The field order here is also the element order of the array form, so an asset array must have
// exactly 13 elements. capture goes through read_json_text, so any JSON value is accepted there.
constexpr auto kAsset = json::record<CloudAssetCommand>(
    "struct CloudAssetCommand", kSkipUnknown, json::field("assetId", &CloudAssetCommand::asset_id),
    json::field("filePath", &CloudAssetCommand::file_path), json::field("fileName", &CloudAssetCommand::file_name),
    json::field("mimeType", &CloudAssetCommand::mime_type), json::field("width", &CloudAssetCommand::width),
    json::field("height", &CloudAssetCommand::height), json::field("cssWidth", &CloudAssetCommand::css_width),
    json::field("cssHeight", &CloudAssetCommand::css_height),
    json::field("devicePixelRatio", &CloudAssetCommand::device_pixel_ratio),
    json::field("sha256", &CloudAssetCommand::sha256), json::field("capturedAt", &CloudAssetCommand::captured_at),
    json::field("producer", &CloudAssetCommand::producer),
    json::field("capture", &CloudAssetCommand::capture, &read_json_text));

base::Result<std::vector<CloudAssetCommand>, json::Error> read_assets(const json::Value& value) {
  return read_sequence<CloudAssetCommand>(value, [](const json::Value& v) { return kAsset.read(v); });
}

base::Result<std::vector<CloudStepCommand>, json::Error> read_steps(const json::Value& value) {
  return read_sequence<CloudStepCommand>(value, &read_step);
}

// projectId, project, assets and steps are required, and the error names the first missing one in
// this order. targetProjectId and expectedRevision may be absent or null, and expectedRevision
// must be a non-negative integer that fits in 64 bits.
constexpr auto kCommands = json::record<CloudUploadCommands>(
    "struct CloudUploadCommands", kSkipUnknown, json::field("projectId", &CloudUploadCommands::project_id),
    json::field("targetProjectId", &CloudUploadCommands::target_project_id),
    json::field("expectedRevision", &CloudUploadCommands::expected_revision),
    json::field("project", &CloudUploadCommands::project, &read_json_text),
    json::field("assets", &CloudUploadCommands::assets, &read_assets),
    json::field("steps", &CloudUploadCommands::steps, &read_steps));

// Only ever written: keys come out in this order, not sorted, and empty optionals are written as
// null.
constexpr auto kSnapshot = json::record<CloudUploadSnapshot>(
    "struct CloudUploadSnapshot", json::field("status", &CloudUploadSnapshot::status),
    json::field("projectId", &CloudUploadSnapshot::project_id),
    json::field("uploadedAssets", &CloudUploadSnapshot::uploaded_assets),
    json::field("totalAssets", &CloudUploadSnapshot::total_assets),
    json::field("uploadedSteps", &CloudUploadSnapshot::uploaded_steps),
    json::field("totalSteps", &CloudUploadSnapshot::total_steps),
    json::field("marqenUrl", &CloudUploadSnapshot::marqen_url),
    json::field("localOriginalsDeleted", &CloudUploadSnapshot::local_originals_deleted),
    json::field("lastError", &CloudUploadSnapshot::last_error));

}  // namespace

// Re-serializes the parsed value instead of copying the source text, so whitespace is dropped and
// keys are sorted: {"z":1,"a":[true,null]} becomes {"a":[true,null],"z":1}. The body never fails;
// the Result lets it serve as a field reader.
base::Result<JsonText, json::Error> read_json_text(const json::Value& value) {
  JsonText out{std::string()};
  json::Writer writer(out.text);
  json::write_value(writer, value, json::MemberOrder::Sorted);
  return out;
}

base::Result<CloudUploadCommands, json::Error> read_upload_commands(const json::Value& value) {
  return kCommands.read(value);
}

// The first failure is malformed JSON and the second is a well-formed document of the wrong shape;
// both become the reader's text.
base::Result<CloudUploadCommands, std::string> parse_upload_commands(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return base::fail(document.error().display());
  auto commands = read_upload_commands(document->root());
  if (!commands) return base::fail(commands.error().display());
  return std::move(*commands);
}

void write_json(json::Writer& out, const CloudUploadSnapshot& snapshot) { kSnapshot.write(out, snapshot); }

void write_json(json::Writer& out, const JsonText& value) {
  // The text was written by read_json_text, so it parses.
  auto document = json::parse(value.text);
  // A JsonText filled by hand may not parse; null is written in its place so the enclosing value
  // is still emitted.
  if (!document) {
    out.null();
    return;
  }
  json::write_value(out, document->root(), json::MemberOrder::Sorted);
}

}  // namespace velotra_desktop_lib::cloud
