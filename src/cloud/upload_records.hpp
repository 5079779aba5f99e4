#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace json {
class Writer;
}

namespace velotra_desktop_lib::cloud {

// A free-form JSON value as compact text with every object's keys in ascending byte order,
// which is how it goes out again.
struct JsonText {
  std::string text = "null";
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

struct CloudAssetCommand {
  std::string asset_id;
  std::string file_path;
  std::string file_name;
  std::string mime_type;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t css_width = 0;
  std::uint64_t css_height = 0;
  double device_pixel_ratio = 0;
  std::string sha256;
  std::string captured_at;
  std::string producer;
  JsonText capture;
  friend bool operator==(const CloudAssetCommand&, const CloudAssetCommand&) = default;
};

struct CloudStepCommand {
  std::string client_step_id;
  std::map<std::string, JsonText> rest;  // every other key, ordered by bytes
  friend bool operator==(const CloudStepCommand&, const CloudStepCommand&) = default;
};

struct CloudUploadCommands {
  std::string project_id;
  std::optional<std::string> target_project_id;
  std::optional<std::uint64_t> expected_revision;
  JsonText project;
  std::vector<CloudAssetCommand> assets;
  std::vector<CloudStepCommand> steps;
  friend bool operator==(const CloudUploadCommands&, const CloudUploadCommands&) = default;
};

struct CloudUploadSnapshot {
  std::string status = "completed";
  std::string project_id;
  std::uint64_t uploaded_assets = 0;
  std::uint64_t total_assets = 0;
  std::uint64_t uploaded_steps = 0;
  std::uint64_t total_steps = 0;
  std::optional<std::string> marqen_url;
  bool local_originals_deleted = false;
  std::optional<std::string> last_error;
  friend bool operator==(const CloudUploadSnapshot&, const CloudUploadSnapshot&) = default;
};

base::Result<JsonText, json::Error> read_json_text(const json::Value& value);
base::Result<CloudUploadCommands, json::Error> read_upload_commands(const json::Value& value);
// The "commands" argument as the page sends it; the error is the JSON reader's text.
base::Result<CloudUploadCommands, std::string> parse_upload_commands(std::string_view text);

void write_json(json::Writer& out, const CloudUploadSnapshot& snapshot);
void write_json(json::Writer& out, const JsonText& value);

}  // namespace velotra_desktop_lib::cloud
