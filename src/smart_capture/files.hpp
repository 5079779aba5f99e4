#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::smart_capture {

template <typename T>
using Fallible = base::Result<T, SmartCaptureFailure>;

// The session layout, named here for the engine's own code.
using capture_protocol::kCapturesFolder;
using capture_protocol::kJournalName;
using capture_protocol::kManifestName;
using capture_protocol::kMaxJournalBytes;
using capture_protocol::kMaxManifestBytes;
using capture_protocol::kRecoveredPartialName;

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

// The header of a session that starts now, in either engine: a new session id, the project id
// made from it, and the creation time.
Fallible<capture_protocol::NativeSessionHeader> new_session_header(std::string title,
                                                                   capture_protocol::NativeSource source,
                                                                   capture_protocol::NativeCanvas canvas);

// A path as text, ill-formed bytes replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace velotra_desktop_lib::smart_capture
