/*
 * Builds status snapshots of a desktop capture session and sends them out. A snapshot is copied
 * from SessionData while the session lock is held. When the session has a SnapshotBoard, the copy
 * is also stored there, so readers can get the latest one without the session lock. emit_snapshot
 * then passes the result to the status sink and the event sink once no lock is held. The failure
 * helpers set Failed, journal the change and announce it.
 */
#include "smart_capture/session.hpp"

#include "smart_capture/files.hpp"

namespace velotra_desktop_lib::smart_capture {

std::shared_ptr<GuardedSessionData> share_session_data(SessionData data) {
  return std::make_shared<GuardedSessionData>(kSmartSessionLock, std::move(data));
}

SmartCaptureSnapshot SmartSession::snapshot() const {
  // The session lock is held for the whole copy. The target kind comes from the selection, not
  // from the header.
  auto locked = data->lock();
  return snapshot_data(*locked, selection.target_kind());
}

SmartCaptureSnapshot snapshot_data(const SessionData& data, capture_domain::TargetKind target_kind) {
  SmartCaptureSnapshot s;
  s.session_id = data.header.session_id;
  s.status = data.status;
  s.target_kind = target_kind;
  s.canvas = {data.header.canvas.width, data.header.canvas.height};
  s.asset_count = data.assets.size();
  s.step_count = data.steps.size();
  if (!data.steps.empty()) s.last_step_type = data.steps.back().step_type;
  s.automatic_steps = data.automatic_steps;
  s.accessibility_granted = data.accessibility_granted;
  s.directory = path_text(data.directory);
  // This stays empty until the first asset exists. After that it is the session directory joined
  // with the asset's relative path.
  if (!data.assets.empty()) s.last_asset_path = path_text(data.directory / data.assets.back().file_path);
  s.last_error = data.last_error;
  // With a board, the caller gets the board's shown form. It may read Finalizing while data.status
  // is still Recording.
  if (data.board) return data.board->publish(std::move(s));
  return s;
}

namespace {
// Only these three statuses are overridden during a finalize. Finalizing, Completed and Failed
// pass through unchanged.
bool live(SmartCaptureStatus status) {
  return status == SmartCaptureStatus::Ready || status == SmartCaptureStatus::Recording ||
         status == SmartCaptureStatus::Paused;
}
}  // namespace

SmartCaptureSnapshot SnapshotBoard::shown(const State& state, SmartCaptureSnapshot snapshot) {
  // Example: with finalizing set, Paused shows as Finalizing, but Failed stays Failed.
  if (state.finalizing && live(snapshot.status)) snapshot.status = SmartCaptureStatus::Finalizing;
  return snapshot;
}

SmartCaptureSnapshot SnapshotBoard::publish(SmartCaptureSnapshot snapshot) {
  auto state = state_.lock();
  // The stored copy takes the board's own kind, while the returned copy keeps the caller's. The
  // stored status is the raw one, and the override is applied on each read.
  SmartCaptureSnapshot kept = snapshot;
  kept.target_kind = target_kind_;
  state->latest = std::move(kept);
  return shown(*state, std::move(snapshot));
}

std::optional<SmartCaptureSnapshot> SnapshotBoard::begin_finalizing() {
  auto state = state_.lock();
  // The flag is set before the empty check, so later publishes and reads also show the override.
  // Nothing in this class clears it.
  state->finalizing = true;
  if (!state->latest) return std::nullopt;
  return shown(*state, *state->latest);
}

std::optional<SmartCaptureSnapshot> SnapshotBoard::read() {
  auto state = state_.lock();
  if (!state->latest) return std::nullopt;
  return shown(*state, *state->latest);
}

void emit_snapshot(const EngineContext& app, const SmartCaptureSnapshot& snapshot) {
  if (app.status) app.status->update_capture_status(snapshot.status);
  if (app.events) app.events->smart_capture_updated(snapshot);
}

capture_domain::TargetKind announced_target_kind(const capture_protocol::NativeSource& source) {
  if (const auto* desktop = std::get_if<capture_protocol::NativeSource::Desktop>(&source.variant)) {
    return desktop->target_kind;
  }
  return capture_domain::TargetKind::Window;
}

void mark_failed_locked(platform::FileSystem& fs, SessionData& data, SmartCaptureFailure failure) {
  data.status = SmartCaptureStatus::Failed;
  // Suspending input makes later batches be dropped by the commit path.
  data.input_suspended = true;
  // The journal append that follows ignores its result, so the status still changes if journaling
  // fails.
  data.last_error = std::move(failure);
  (void)append_journal(fs, data.journal_path, StateChanged{SmartCaptureStatus::Failed});
}

void mark_failed(const SharedSessionData& data, SmartCaptureFailure failure, const EngineContext& app) {
  SmartCaptureSnapshot snapshot;
  {
    auto locked = data->lock();
    mark_failed_locked(*app.files, *locked, std::move(failure));
    // The kind comes from the header's source, because no selection is at hand here.
    snapshot = snapshot_data(*locked, announced_target_kind(locked->header.source));
  }
  // The snapshot is emitted after the lock scope ends.
  emit_snapshot(app, snapshot);
}

}  // namespace velotra_desktop_lib::smart_capture
