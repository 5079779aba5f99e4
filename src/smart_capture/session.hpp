#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/event_monitor.hpp"
#include "capture_macos/selection.hpp"
#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/snapshot.hpp"
#include "smart_capture/worker.hpp"

namespace velotra_desktop_lib::smart_capture {

inline constexpr std::string_view kCaptureManagerLock = "capture manager lock";
inline constexpr std::string_view kSmartSessionLock = "smart session lock";
inline constexpr std::string_view kSnapshotBoardLock = "capture snapshot lock";

// The latest snapshot of one session, read without the manager or session lock: a finalize
// holds the manager lock while the worker drains its backlog, holding the session lock for
// each commit, and the page must still be answered meanwhile.
class SnapshotBoard {
 public:
  explicit SnapshotBoard(capture_domain::TargetKind target_kind) : target_kind_(target_kind) {}
  // Keeps a snapshot taken under the session lock and gives it back as the page is to see
  // it: while a finalize runs, a live status shows as "finalizing".
  SmartCaptureSnapshot publish(SmartCaptureSnapshot snapshot);
  // From now on the session shows as being saved; the latest snapshot in that form.
  std::optional<SmartCaptureSnapshot> begin_finalizing();
  [[nodiscard]] std::optional<SmartCaptureSnapshot> read();

 private:
  struct State {
    std::optional<SmartCaptureSnapshot> latest;
    bool finalizing = false;
  };
  static SmartCaptureSnapshot shown(const State& state, SmartCaptureSnapshot snapshot);
  const capture_domain::TargetKind target_kind_;  // the selection's, whoever announces
  base::Guarded<State> state_{kSnapshotBoardLock};
};

// The mutable record of one desktop session.
struct SessionData {
  capture_protocol::NativeSessionHeader header;
  std::filesystem::path directory;
  std::filesystem::path journal_path;
  std::vector<capture_protocol::NativeAsset> assets;
  std::vector<capture_protocol::NativeStep> steps;
  std::vector<capture_macos::SemanticTarget> remembered_sensitive_targets;
  std::optional<SmartCaptureFailure> last_error;
  std::optional<std::chrono::steady_clock::time_point> last_commit_at;
  bool automatic_steps = false;
  bool accessibility_granted = false;
  bool input_suspended = false;
  SmartCaptureStatus status = SmartCaptureStatus::Ready;
  // Where every snapshot of this session is also kept for readers that must not wait.
  std::shared_ptr<SnapshotBoard> board;
};

using GuardedSessionData = base::Guarded<SessionData>;
using SharedSessionData = std::shared_ptr<GuardedSessionData>;

std::shared_ptr<GuardedSessionData> share_session_data(SessionData data);

// The session as the manager holds it.
struct SmartSession {
  std::optional<WorkerSender> worker_sender;
  capture_macos::MacCaptureSelection selection;
  SharedSessionData data;
  std::optional<std::jthread> worker;
  std::optional<capture_macos::MacEventMonitor> event_monitor;
  // Made with the worker; none before start.
  std::shared_ptr<CompanionBacklog> companion_backlog;
  // What the tap's inputs were on; stopped with the tap and joined here, never on its thread.
  std::shared_ptr<TargetReader> target_reader;

  [[nodiscard]] SmartCaptureSnapshot snapshot() const;
};

// Taken under the session lock, so the board it also goes to always holds the latest.
SmartCaptureSnapshot snapshot_data(const SessionData& data, capture_domain::TargetKind target_kind);

// The status fan-out: the menu bar, then the page. Call it with no engine lock held.
void emit_snapshot(const EngineContext& app, const SmartCaptureSnapshot& snapshot);

// Fails the recording, journals it (best effort) and announces it.
void mark_failed(const SharedSessionData& data, SmartCaptureFailure failure, const EngineContext& app);
// The same with the session already locked by the caller, who announces it.
void mark_failed_locked(platform::FileSystem& fs, SessionData& data, SmartCaptureFailure failure);

// The kind a failure announced from the worker carries: a desktop source's own kind,
// "window" for any other source.
capture_domain::TargetKind announced_target_kind(const capture_protocol::NativeSource& source);

}  // namespace velotra_desktop_lib::smart_capture
