#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_protocol/manifest.hpp"

// A session as it lies on disk, the same for every engine and for recovery:
//   <app data>/captures/<session id>/journal.jsonl       the append-only record of the session
//                                   /manifest-v1.json    written once, when the session is finished
//                                   /assets/<file name>  the screenshots the manifest lists
// The page, the cloud upload and older sessions read these names, so they never change.
namespace capture_protocol {

// The folder of the application data directory that holds the sessions.
inline constexpr std::string_view kCapturesFolder = "captures";
inline constexpr std::string_view kJournalName = "journal.jsonl";
inline constexpr std::string_view kManifestName = "manifest-v1.json";
inline constexpr std::string_view kAssetsFolder = "assets";
// Left by recovery beside the manifest of a session it kept as a partial capture.
inline constexpr std::string_view kRecoveredPartialName = "recovered-partial.json";

// What a reader takes in of a session's files; anything larger is corrupt or unreadable,
// never read whole. Far above any real session: a step adds about 1.2 KiB of journal (its
// step line and the asset line after it) and about 2.5 KiB of indented manifest, so ten
// thousand steps, beyond any recording a person makes, come to some 12 MiB of journal and
// 25 MiB of manifest. The journal's cap is the larger one: refusing it loses the recording,
// and it also grows by a line at every pause and resume.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

// An asset's path relative to its session directory, as the journal and manifest record it.
inline std::string asset_file_path(std::string_view file_name) {
  std::string path(kAssetsFolder);
  path += '/';
  path += file_name;
  return path;
}

// The next screenshot of a session that held `assets_before` assets: its id, sequence, PNG
// file and type. The caller fills in what the capture itself decides.
inline NativeAsset numbered_png_asset(std::uint64_t assets_before) {
  NativeAsset asset;
  asset.id = native_asset_id(assets_before);
  asset.sequence = assets_before + 1;
  asset.file_name = asset.id + ".png";
  asset.file_path = asset_file_path(asset.file_name);
  asset.mime_type = "image/png";
  return asset;
}

// A new session's project id: the session's own id, prefixed.
inline std::string native_project_id(std::string_view session_id) { return "project-" + std::string(session_id); }

// The manifest of a session: its header, then what it recorded.
inline NativeCaptureManifestV1 native_manifest(const NativeSessionHeader& header, std::vector<NativeAsset> assets,
                                               std::vector<NativeStep> steps) {
  return NativeCaptureManifestV1{{header}, std::move(assets), std::move(steps)};
}

}  // namespace capture_protocol
