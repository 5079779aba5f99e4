#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/file_system.hpp"

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

// The digest text of a regular file's bytes as they lie on disk, read in 64 KiB chunks
// through one buffer; never through a link.
Result<std::string> sha256_file(FileSystem& fs, const Path& path);
// The same for a file its caller opened, read to its end and closed.
Result<std::string> sha256_file(File& file);

}  // namespace platform
