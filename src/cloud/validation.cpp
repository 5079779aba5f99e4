/*
 * Checks, before any request goes out, that an upload command matches the finished capture session
 * it names. The directory is resolved to its canonical path and must lie strictly inside the
 * captures root, and its manifest must be a regular file inside it. The command's project id,
 * import target, assets and steps must then agree with that manifest. Each asset path is resolved
 * and confined the same way, and its bytes are hashed against the SHA-256 that both sides name.
 * The first failed check returns a refusal or an I/O error; on success the canonical directory and
 * asset paths are returned.
 */
#include "cloud/validation.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "json/reader.hpp"
#include "platform/digest.hpp"
#include "platform/durable.hpp"
#include "platform/file_system.hpp"

namespace velotra_desktop_lib::cloud {

namespace fs = std::filesystem;
namespace key = capture_protocol::manifest_key;

namespace {

// 512 << 20 bytes is 512 MiB, the most read_file will read for one asset.
constexpr std::uint64_t kAssetCap = std::uint64_t{512} << 20;

// Refusals are never retryable: the same directory and command would fail the same way again.
CloudError refused(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message), false};
}

// Built once and returned by reference, and used for every case where no usable session manifest
// is found.
const CloudError& no_manifest() {
  static const CloudError error = refused("invalid_capture", "완료된 native capture manifest를 찾을 수 없습니다.");
  return error;
}

base::Result<fs::path, CloudError> resolve(const fs::path& path) {
  std::error_code ec;
  // canonical resolves symlinks, "." and "..", and fails when the path does not exist. The
  // comparisons below therefore see real locations.
  fs::path out = fs::canonical(path, ec);
  if (ec) return base::fail(CloudError::io(ec.message()));
  return out;
}

// Every leading component of `path` is `directory`'s, and at least one more follows.
bool strictly_inside(const fs::path& path, const fs::path& directory) {
  // With directory /c/s and path /c/s/a.png, d reaches the end of directory and p points at a.png,
  // so the result is true. A path equal to the directory gives false.
  auto [d, p] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
  return d == directory.end() && p != path.end();
}

// The first member named `key`, when it is there.
std::optional<json::Value> member(const json::Value& object, std::string_view key) {
  // A non-object gives nothing. When a key appears twice, the first member wins.
  if (!object.is_object()) return std::nullopt;
  for (const json::Member& m : object.members()) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

bool string_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  auto value = member(object, key);
  return value && value->kind() == json::Kind::String && value->string() == expected;
}

base::Result<std::string, CloudError> hash_of(std::string_view bytes) {
  auto digest = platform::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!digest) return base::fail(CloudError::io(std::move(digest.error())));
  return platform::to_hex(*digest);
}

}  // namespace

bool is_safe_project_id(std::string_view id) {
  // Allows 1 to 120 letters, digits, '.', '_' or '-', but not dots alone, so "." and ".." are
  // rejected while "a.b" passes.
  if (id.empty() || id.size() > 120) return false;
  const bool allowed = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return allowed && id.find_first_not_of('.') != std::string_view::npos;
}

base::Result<std::string, CloudError> read_verified_asset(platform::FileSystem& files, const fs::path& path,
                                                          std::string_view sha256) {
  // The read stops at kAssetCap, and the hash is checked against the given hex text before any
  // bytes are returned.
  auto bytes = platform::read_file(files, path, kAssetCap);
  if (!bytes) return base::fail(CloudError::io(std::move(bytes.error())));
  auto hex = hash_of(*bytes);
  if (!hex) return base::fail(std::move(hex.error()));
  if (*hex != sha256) return base::fail(refused("hash_mismatch", "asset SHA-256이 manifest와 다릅니다."));
  return std::move(*bytes);
}

base::Result<ValidatedUpload, CloudError> validate_upload_directory(platform::FileSystem& files,
                                                                    const fs::path& captures_root,
                                                                    std::string_view directory,
                                                                    const CloudUploadCommands& commands) {
  ValidatedUpload out;
  auto dir = resolve(fs::path(directory));
  if (!dir) return base::fail(std::move(dir.error()));
  out.directory = std::move(*dir);
  // The upload ends by deleting this directory: it must be a session's, not any folder the
  // page names.
  auto root = resolve(captures_root);
  if (!root) return base::fail(std::move(root.error()));
  // A directory outside the captures root gets the same error as a missing manifest.
  if (!strictly_inside(out.directory, *root)) return base::fail(no_manifest());

  const fs::path manifest_path = out.directory / capture_protocol::kManifestName;
  auto manifest_status = files.target_status(manifest_path);
  // A missing or non-regular manifest, or a blank project id in the command, all end as no
  // manifest.
  if (!manifest_status || !*manifest_status || (*manifest_status)->type != platform::FileType::regular ||
      base::is_blank(commands.project_id)) {
    return base::fail(no_manifest());
  }

  auto manifest_file = resolve(manifest_path);
  if (!manifest_file) return base::fail(std::move(manifest_file.error()));
  // The manifest is resolved again, so a symlinked manifest that points outside the directory is
  // refused too.
  if (!strictly_inside(*manifest_file, out.directory)) return base::fail(no_manifest());
  auto text = platform::read_file(files, *manifest_file, capture_protocol::kMaxManifestBytes);
  if (!text) return base::fail(CloudError::io(std::move(text.error())));
  auto document = json::parse(*text);
  if (!document) return base::fail(CloudError::io(document.error().display()));
  const json::Value manifest = document->root();

  auto project = json::parse(commands.project.text);
  // Both the manifest and the command's project JSON, which must parse, have to name the command's
  // project id.
  if (!string_member_is(manifest, key::kProjectId, commands.project_id) || !project ||
      !string_member_is(project->root(), "id", commands.project_id)) {
    return base::fail(refused("project_mismatch", "manifest와 upload command의 project id가 일치하지 않습니다."));
  }

  const bool has_target = commands.target_project_id.has_value();
  // A target and a revision come together or not at all. A target id must pass is_safe_project_id;
  // without a target, the project id must pass it instead.
  if (has_target != commands.expected_revision.has_value() ||
      (has_target && !is_safe_project_id(*commands.target_project_id))) {
    return base::fail(refused("invalid_import_target", "대상 프로젝트와 revision을 함께 지정해 주세요."));
  }
  // The project id goes into every request path.
  if (!has_target && !is_safe_project_id(commands.project_id)) {
    return base::fail(refused("invalid_capture", "프로젝트 id를 요청 경로에 쓸 수 없습니다."));
  }

  auto assets = member(manifest, key::kAssets);
  if (!assets || !assets->is_array()) return base::fail(refused("invalid_capture", "manifest assets가 없습니다."));
  // The counts must match, and each command asset is then found in the manifest by its id.
  if (assets->size() != commands.assets.size()) {
    return base::fail(refused("manifest_mismatch", "upload command의 asset 수가 manifest와 다릅니다."));
  }
  for (const CloudAssetCommand& asset : commands.assets) {
    std::optional<json::Value> entry;
    for (const json::Value candidate : assets->elements()) {
      if (string_member_is(candidate, key::kId, asset.asset_id)) {
        entry = candidate;
        break;
      }
    }
    if (!entry) return base::fail(refused("manifest_mismatch", "manifest asset id가 없습니다."));
    if (!string_member_is(*entry, key::kFilePath, asset.file_path) ||
        !string_member_is(*entry, key::kSha256, asset.sha256)) {
      return base::fail(refused("manifest_mismatch", "upload command의 asset metadata가 manifest와 다릅니다."));
    }
    auto resolved = resolve(out.directory / fs::path(asset.file_path));
    if (!resolved) return base::fail(std::move(resolved.error()));
    const std::string name = resolved->filename().string();
    // The resolved path must stay inside the directory, and its file name, valid UTF-8 and
    // non-empty, must equal the command's file_name.
    if (!strictly_inside(*resolved, out.directory) || name.empty() || !base::is_valid_utf8(name) ||
        name != asset.file_name) {
      return base::fail(refused("invalid_capture", "asset 경로가 안전하지 않습니다."));
    }
    // Each asset is read and hashed now; only its canonical path is kept, and the bytes are
    // dropped.
    auto bytes = read_verified_asset(files, *resolved, asset.sha256);
    if (!bytes) return base::fail(std::move(bytes.error()));
    out.assets.push_back(std::move(*resolved));
  }

  auto steps = member(manifest, key::kSteps);
  if (!steps || !steps->is_array()) return base::fail(refused("invalid_capture", "manifest steps가 없습니다."));
  // Steps agree when the counts match and each command step id appears among the manifest's steps.
  const bool steps_agree = steps->size() == commands.steps.size() &&
                           std::all_of(commands.steps.begin(), commands.steps.end(), [&](const CloudStepCommand& step) {
                             for (const json::Value s : steps->elements()) {
                               if (string_member_is(s, key::kId, step.client_step_id)) return true;
                             }
                             return false;
                           });
  if (!steps_agree) return base::fail(refused("manifest_mismatch", "upload command의 Step이 manifest와 다릅니다."));
  return out;
}

}  // namespace velotra_desktop_lib::cloud
