#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "capture_protocol/manifest.hpp"
#include "device_capture/manager.hpp"
#include "platform/file_system.hpp"
#include "platform/png.hpp"

// A device session's files, in the desktop engine's formats and through the same durable
// writes: journal lines fsynced one by one, PNG and manifest through a temporary sibling,
// renamed and followed by a flush of the directory, so no journal line can name a file that a
// crash lost.
namespace velotra_desktop_lib::device_capture {

using smart_capture::append_journal;
using smart_capture::sha256_file;

// The image as a PNG at `target`, through the session's encoder.
Fallible<void> atomic_png_write(platform::FileSystem& fs, platform::PngEncoder& encoder,
                                const std::filesystem::path& target, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> rgba);

// "manifest-v1.json" in the session directory, with its one "\n".
Fallible<void> write_manifest(platform::FileSystem& fs, const std::filesystem::path& directory,
                              const capture_protocol::NativeCaptureManifestV1& manifest);

// The journal's length now; 0 while it does not exist.
Fallible<std::uint64_t> journal_length(platform::FileSystem& fs, const std::filesystem::path& journal);

// Cuts the journal back to `length` and syncs it; a journal that is not longer is only synced.
Fallible<void> cut_journal(platform::FileSystem& fs, const std::filesystem::path& journal, std::uint64_t length);

// Cuts the journal back to the takeback's length, then removes the asset's file. A journal
// that is already shorter is left as it is: nothing of the asset is in it.
Fallible<void> take_back(platform::FileSystem& fs, const std::filesystem::path& journal, const Takeback& takeback);

}  // namespace velotra_desktop_lib::device_capture
