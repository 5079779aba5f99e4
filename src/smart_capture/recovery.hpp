#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_protocol/manifest.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/journal.hpp"

namespace velotra_desktop_lib::smart_capture {

// The summary of one unfinished session.
struct RecoverableSession {
  std::string session_id;
  SmartCaptureStatus status = SmartCaptureStatus::Failed;
  std::uint64_t asset_count = 0;
  std::uint64_t step_count = 0;
  std::string directory;
  bool corrupt = false;
  bool older_than_30_days = false;
  friend bool operator==(const RecoverableSession&, const RecoverableSession&) = default;
};

void write_json(json::Writer& out, const RecoverableSession& session);

struct Inspection {
  RecoverableSession summary;
  std::vector<JournalRecord> records;
  std::optional<capture_protocol::NativeCaptureManifestV1> manifest;
};

// How many threads hash assets' bytes: up to eight on the real file system, one on any
// other. The others are tests' fakes, which number operations to fail the k-th; one thread
// keeps that numbering the same from run to run.
unsigned asset_hash_threads(const platform::FileSystem& fs);

// Replays a session directory's journal and checks its assets and steps. Never fails:
// every problem makes the session corrupt instead.
Inspection inspect_recoverable_session(platform::FileSystem& fs, const std::filesystem::path& directory,
                                       const std::string& session_id,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same with the assets hashed on `threads` threads; the answer does not depend on them.
Inspection inspect_recoverable_session(platform::FileSystem& fs, const std::filesystem::path& directory,
                                       const std::string& session_id, std::chrono::system_clock::time_point now,
                                       unsigned threads);

// Every unfinished session under the captures root, sorted by id. Directories are named by
// the canonical id only, and links are never followed. The assets of all of them are hashed
// together on asset_hash_threads threads, all joined before the answer.
Fallible<std::vector<RecoverableSession>> recoverable_sessions(const EngineContext& app);
Fallible<std::vector<RecoverableSession>> recoverable_sessions(const EngineContext& app, unsigned threads);

// The session directory an id names, or a refusal. `live_session_id` is the session being
// recorded, which recovery must not touch.
Fallible<std::filesystem::path> validated_session_directory(const EngineContext& app, std::string_view session_id,
                                                            const std::optional<std::string>& live_session_id);

// Keeps a sound unfinished session as a partial capture; answers the path of
// "recovered-partial.json".
Fallible<std::string> preserve_recovered_capture(const EngineContext& app, const std::string& session_id,
                                                 const std::optional<std::string>& live_session_id);
Fallible<void> discard_recovered_capture(const EngineContext& app, const std::string& session_id,
                                         const std::optional<std::string>& live_session_id);

}  // namespace velotra_desktop_lib::smart_capture
