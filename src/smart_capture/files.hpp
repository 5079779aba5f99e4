#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "capture_protocol/manifest.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::smart_capture {

template <typename T>
using Fallible = base::Result<T, SmartCaptureFailure>;

inline constexpr std::string_view kJournalName = "journal.jsonl";
inline constexpr std::string_view kManifestName = "manifest-v1.json";
// The folder of the application data directory that holds the sessions.
inline constexpr std::string_view kCapturesFolder = "captures";
inline constexpr std::string_view kRecoveredPartialName = "recovered-partial.json";

// What a reader takes in of a session's files; anything larger is corrupt or unreadable,
// never read whole. Far above any real session: a step adds about 1.2 KiB of journal (its
// step line and the asset line after it) and about 2.5 KiB of indented manifest, so ten
// thousand steps, beyond any recording a person makes, come to some 12 MiB of journal and
// 25 MiB of manifest. The journal's cap is the larger one: refusing it loses the recording,
// and it also grows by a line at every pause and resume.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{64} << 20;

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
// The digest of `relative` below a session directory, reached through no link.
Fallible<std::string> sha256_file(platform::FileSystem& fs, const std::filesystem::path& directory,
                                  const std::filesystem::path& relative);
// The journal of a session directory, streamed line by line through no link. One that cannot
// be read, or is larger than kMaxJournalBytes, is damaged.
JournalContents read_session_journal(platform::FileSystem& fs, const std::filesystem::path& directory);
Fallible<std::string> timestamp();

// A path as text, ill-formed bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace velotra_desktop_lib::smart_capture
