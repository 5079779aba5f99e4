#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/config.hpp"
#include "cloud/http.hpp"
#include "cloud/upload_records.hpp"

namespace platform {
class FileSystem;
class SecretStore;
}  // namespace platform

namespace velotra_desktop_lib::cloud {

// Where sessions live and how they are read and deleted.
struct UploadPlace {
  platform::FileSystem& files;
  std::filesystem::path captures_root;
};

// Everything of one upload up to and including the deletion of the directory; the import
// target is the caller's to clear.
base::Result<CloudUploadSnapshot, CloudError> run_upload(const CloudConfig& config, platform::SecretStore& secrets,
                                                         const UploadPlace& place, std::string_view directory,
                                                         const CloudUploadCommands& commands);

// The revision a 2xx response reports: "+"? digits, nothing else, within 64 bits.
base::Result<std::uint64_t, CloudError> project_revision(const HttpResponse& response);
// The error of a response outside 200 to 299, under `code`; the body is never quoted.
CloudError http_error(const HttpResponse& response, std::string_view code);
// devicePixelRatio as the form sends it: the shortest fixed text ("2", "1.5").
std::string ratio_text(double ratio);

}  // namespace velotra_desktop_lib::cloud
