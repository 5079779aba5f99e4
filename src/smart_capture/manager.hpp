#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/guarded.hpp"
#include "capture_protocol/companion.hpp"
#include "capture_protocol/manifest.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/session.hpp"

namespace velotra_desktop_lib::smart_capture {

enum class CaptureTarget : std::uint8_t { Window = 0, Display = 1 };
// Their words, in that order, as the page sends and the answers write them.
inline constexpr std::string_view kCaptureTargetWords[] = {"window", "display"};

// The desktop engine: one session slot, shared by every command.
class SmartCaptureManager {
 public:
  SmartCaptureManager() = default;
  // The process is ending (the system terminated it): a recording is left on disk as such a
  // termination leaves it, unfinished, for recovery at the next start. Only its threads are
  // ended: the input tap, then the worker, once its channel has closed.
  ~SmartCaptureManager();
  SmartCaptureManager(const SmartCaptureManager&) = delete;
  SmartCaptureManager& operator=(const SmartCaptureManager&) = delete;

  // Shows the picker and creates the session. Blocks the calling task until the user
  // picks; the manager is not locked meanwhile.
  Fallible<SmartCaptureSnapshot> select(const AppHandle& app, CaptureTarget target);
  Fallible<SmartCaptureSnapshot> select_with_source(const AppHandle& app, capture_protocol::NativeSource source,
                                                    capture_domain::TargetKind target_kind);

  Fallible<SmartCaptureSnapshot> start(const AppHandle& app);
  Fallible<SmartCaptureSnapshot> pause(const AppHandle& app);
  Fallible<SmartCaptureSnapshot> resume(const AppHandle& app);
  Fallible<void> manual_step();
  // Refused past the worker's companion backlog bound, as any event the engine cannot take.
  Fallible<void> submit_companion(capture_protocol::CompanionSemanticEvent event);
  // Companion events refused at that bound since the app started.
  [[nodiscard]] std::uint64_t refused_companion_events() const { return refused_companion_events_.load(); }
  // Never waits for the manager or the session lock; while a finalize runs it shows the
  // session being saved.
  std::optional<SmartCaptureSnapshot> snapshot();
  Fallible<SmartCaptureSnapshot> finalize(const AppHandle& app);

 private:
  // Pause and resume: `from` to `to`, journaled; refused with `refused` from any other status.
  Fallible<SmartCaptureSnapshot> transition(const AppHandle& app, SmartCaptureStatus from, SmartCaptureStatus to,
                                            std::string_view refused);
  struct Slot {
    std::optional<SmartSession> session;
    bool selecting = false;  // a selection is in its picker or creating its session
  };
  base::Guarded<Slot> slot_{kCaptureManagerLock};
  // The held session's snapshots, set and cleared under the manager lock, read without it.
  base::Guarded<std::shared_ptr<SnapshotBoard>> shown_{kSnapshotBoardLock};
  std::atomic<std::uint64_t> refused_companion_events_{0};
};

// Creates the session on disk: directory, journal, initial asset.
Fallible<SessionData> create_session_data(const EngineContext& app, const capture_macos::MacCaptureSelection& selection,
                                          const capture_protocol::NativeSource& source);

}  // namespace velotra_desktop_lib::smart_capture
