#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/upload_records.hpp"

namespace platform {
class FileSystem;
}

namespace velotra_desktop_lib::cloud {

// What validation resolved: the upload reads and deletes these paths, never the request's
// texts again.
struct ValidatedUpload {
  std::filesystem::path directory;            // canonical, strictly inside the captures root
  std::vector<std::filesystem::path> assets;  // canonical, one per request asset, in order
};

// 1 to 120 bytes of [A-Za-z0-9._-], and not only dots (".." would leave the URL path).
bool is_safe_project_id(std::string_view id);

// The upload's checks of `directory` against the request, in order; the first failure is the
// answer. `captures_root` is the app data directory's "captures": the directory must lie
// strictly inside it once every link is resolved. Nothing is written.
base::Result<ValidatedUpload, CloudError> validate_upload_directory(platform::FileSystem& fs,
                                                                    const std::filesystem::path& captures_root,
                                                                    std::string_view directory,
                                                                    const CloudUploadCommands& commands);

// The request's asset bytes, read from the validated path and hashed again: the bytes that go
// out are the bytes that matched, whatever was done to the file since validation.
base::Result<std::string, CloudError> read_verified_asset(platform::FileSystem& fs, const std::filesystem::path& path,
                                                          std::string_view sha256);

}  // namespace velotra_desktop_lib::cloud
