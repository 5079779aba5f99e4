#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "capture_protocol/records.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/records.hpp"

namespace velotra_desktop_lib::smart_capture {

template <typename T>
using Fallible = base::Result<T, SmartCaptureFailure>;

inline constexpr std::string_view kJournalName = "journal.jsonl";
inline constexpr std::string_view kManifestName = "manifest-v1.json";
inline constexpr std::string_view kRecoveredPartialName = "recovered-partial.json";

// A platform result with its error text mapped by the file-error rule.
template <typename T>
Fallible<T> with_io_failure(platform::Result<T> result) {
  if (!result) return base::fail(SmartCaptureFailure::io(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// "captures" inside the application data directory; computed, not created.
Fallible<std::filesystem::path> captures_root(const EngineContext& app);

Fallible<void> append_journal(platform::FileSystem& fs, const std::filesystem::path& journal,
                              const JournalRecord& record);
// The manifest's indented JSON plus "\n", durably.
Fallible<void> atomic_json_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                 const capture_protocol::NativeCaptureManifestV1& manifest);
Fallible<void> sync_parent(platform::FileSystem& fs, const std::filesystem::path& path);
Fallible<std::string> sha256_file(platform::FileSystem& fs, const std::filesystem::path& path);
Fallible<std::string> timestamp();

// A path as text, ill-formed bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace velotra_desktop_lib::smart_capture
