#include "device_capture/files.hpp"

#include "platform/durable.hpp"
#include "platform/png.hpp"

namespace velotra_desktop_lib::device_capture {

using smart_capture::with_io_failure;

Fallible<void> atomic_png_write(platform::FileSystem& fs, platform::PngEncoder& encoder,
                                const std::filesystem::path& target, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> rgba) {
  auto png = encoder.encode(rgba, width, height);
  if (!png) return base::fail(SmartCaptureFailure::io(std::move(png.error())));
  return with_io_failure(platform::atomic_write(fs, target, *png));
}

Fallible<void> write_manifest(platform::FileSystem& fs, const std::filesystem::path& directory,
                              const capture_protocol::NativeCaptureManifestV1& manifest) {
  return smart_capture::atomic_json_write(fs, directory / capture_protocol::kManifestName, manifest);
}

Fallible<std::uint64_t> journal_length(platform::FileSystem& fs, const std::filesystem::path& journal) {
  auto status = with_io_failure(fs.link_status(journal));
  if (!status) return base::fail(std::move(status.error()));
  return *status ? (**status).size : 0;
}

Fallible<void> cut_journal(platform::FileSystem& fs, const std::filesystem::path& journal, std::uint64_t length) {
  auto file = with_io_failure(fs.open(journal, platform::OpenMode::append));
  if (!file) return base::fail(std::move(file.error()));
  auto status = with_io_failure(file->status());
  if (!status) return base::fail(std::move(status.error()));
  if (status->size > length) {
    if (auto cut = with_io_failure(file->truncate(length)); !cut) return cut;
  }
  // Also when an earlier cut left it at that length: that cut's sync may have failed.
  if (auto synced = with_io_failure(file->sync()); !synced) return synced;
  (void)file->close();  // the cut is on disk; a close error cannot undo it
  return {};
}

Fallible<void> take_back(platform::FileSystem& fs, const std::filesystem::path& journal, const Takeback& takeback) {
  if (auto cut = cut_journal(fs, journal, takeback.journal_length); !cut) return cut;
  // Only clutter once no line names it, and the next step's write replaces it anyway.
  if (fs.remove_file(takeback.asset_file)) (void)platform::sync_parent(fs, takeback.asset_file);
  return {};
}

}  // namespace velotra_desktop_lib::device_capture
