/*
 * Runs the one desktop capture session through selection, start, pause and resume, manual and
 * companion steps, and finalize. A guarded `Slot` holds at most one `SmartSession` and a
 * `selecting` mark. Each command locks the slot first and then the session's shared data, changes
 * the status there and journals it. `start` spawns a worker fed through a channel and, with input
 * monitoring granted, an event monitor whose sink sends to the same channel. Finalize and the
 * destructor stop the monitor, then close the channel, then join the worker. The `shown_` board
 * lets `snapshot()` answer without the manager lock.
 */
#include "smart_capture/manager.hpp"

#include <malloc.h>

#include <cmath>
#include <limits>

#include "base/thread.hpp"
#include "capture_macos/permissions.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"
#include "platform/timestamp.hpp"
#include "platform/uuid.hpp"
#include "smart_capture/asset_commit.hpp"
#include "smart_capture/canvas.hpp"
#include "smart_capture/step_commit.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
namespace cm = capture_macos;
using capture_domain::TargetKind;

// Refusal texts used by more than one command; the tests compare them word for word.
constexpr std::string_view kSessionHeld = "현재 세션을 완료한 뒤 새 대상을 선택해 주세요.";
constexpr std::string_view kNoActiveSession = "활성 세션이 없습니다.";
constexpr std::string_view kNoWorker = "Smart Step worker가 실행 중이 아닙니다.";

// Every refusal carries the `invalid_state` failure code, whatever its message.
SmartCaptureFailure refusal(std::string_view message) {
  return SmartCaptureFailure::invalid_state(std::string(message));
}

// Converts a length in points to whole pixels, truncating toward zero. Example: 800.7 points at
// scale 2 gives 1601.4, so 1601. Zero, negative and NaN products give 0, because `!(v > 0)` is
// true for each of them. Products at or past the `uint32_t` maximum are clamped to that maximum,
// so the cast never overflows.
std::uint32_t truncated_pixels(double points, float scale) {
  const double v = std::trunc(points * static_cast<double>(scale));
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Creates the session on disk in this order: header, session directory with its assets folder, a
// `SessionStarted` journal line, the initial asset, and a `StateChanged{Ready}` line. It returns
// the first failure met, and the steps already done stay on disk.
Fallible<SessionData> create_session_data(const EngineContext& app, const cm::MacCaptureSelection& selection,
                                          const cp::NativeSource& source) {
  platform::FileSystem& fs = *app.files;
  auto made_header = new_session_header("Velotra Desktop Capture", source,
                                        cp::NativeCanvas{selection.canvas_width(), selection.canvas_height(), 30});
  if (!made_header) return base::fail(std::move(made_header.error()));
  auto root = captures_root(app);
  if (!root) return base::fail(std::move(root.error()));

  SessionData data;
  data.header = std::move(*made_header);
  const cp::NativeSessionHeader& header = data.header;
  // The session directory is named by the header's session id under the captures root.
  data.directory = *root / header.session_id;
  if (auto made = with_io_failure(platform::create_directories(fs, data.directory / cp::kAssetsFolder)); !made) {
    return base::fail(std::move(made.error()));
  }
  data.journal_path = data.directory / kJournalName;
  // The accessibility permission is read once, here, and kept in the session data.
  data.accessibility_granted = cm::read_permissions(*selection.backends().permissions).accessibility;
  data.status = SmartCaptureStatus::Ready;

  if (auto journaled = append_journal(fs, data.journal_path, SessionStarted{header}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  std::optional<cm::SemanticTarget> focused;
  // The focused target is read only with accessibility granted; a sensitive one is remembered in
  // the session's list before the initial asset is committed with it.
  if (data.accessibility_granted) {
    focused = cm::focused_semantic_target(selection.backends());
    if (focused && focused->sensitive) remember_sensitive_target(data.remembered_sensitive_targets, *focused);
  }
  if (auto asset = commit_asset(app, selection, data, focused); !asset) return base::fail(std::move(asset.error()));
  if (auto journaled = append_journal(fs, data.journal_path, StateChanged{SmartCaptureStatus::Ready}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  return data;
}

// Locks the slot and ends only the session's threads. It writes no journal line and no manifest,
// so the session stays on disk as it was.
SmartCaptureManager::~SmartCaptureManager() {
  auto slot = slot_.lock();
  if (!slot->session) return;
  SmartSession& session = *slot->session;
  // The monitor goes first, so no new input reaches the worker while it is being shut down.
  if (session.event_monitor) std::move(*session.event_monitor).stop();
  session.event_monitor.reset();
  // Without a sender left the worker ends, recording a pending batch as a closed channel has it.
  session.worker_sender.reset();
  if (session.worker) session.worker->join();
  session.worker.reset();
}

// Maps the page's choice to a target kind and records a macOS desktop source for it.
Fallible<SmartCaptureSnapshot> SmartCaptureManager::select(const AppHandle& app, CaptureTarget target) {
  const TargetKind kind = target == CaptureTarget::Window ? TargetKind::Window : TargetKind::Display;
  cp::NativeSource source;
  source.variant = cp::NativeSource::Desktop{capture_domain::Platform::Macos, kind};
  return select_with_source(app, source, kind);
}

Fallible<SmartCaptureSnapshot> SmartCaptureManager::select_with_source(const AppHandle& app, cp::NativeSource source,
                                                                       TargetKind target_kind) {
  {
    // The slot lock is held only to check and set `selecting`; the picker runs without it.
    auto slot = slot_.lock();
    // A second selection while one is still in its picker would have nowhere to go.
    if (slot->session || slot->selecting) return base::fail(refusal(kSessionHeld));
    slot->selecting = true;
  }
  // Clears `selecting` on every return path, including failures. After a success the stored
  // session keeps later selections refused.
  struct ClearMark {
    base::Guarded<Slot>& slot;
    ~ClearMark() { slot.lock()->selecting = false; }
  } clear_mark{slot_};

  // Emulator targets are refused before any picker opens.
  if (target_kind == TargetKind::Emulator) {
    return base::fail(SmartCaptureFailure::capture(cm::MacCaptureError::target_kind_mismatch()));
  }
  // The picker mode follows the target kind; the app identifier is passed with it, and the tests
  // expect it among the excluded bundle ids.
  const cm::PickerOutcome outcome = cm::pick_content(
      *app->backends.screen,
      target_kind == TargetKind::Display ? cm::PickerMode::SingleDisplay : cm::PickerMode::SingleWindow,
      app->app_identifier);

  // Cancellation has its own code; any other picker failure text is classified into a capture
  // error.
  if (std::holds_alternative<cm::PickerCancelled>(outcome)) {
    return base::fail(SmartCaptureFailure::capture(cm::MacCaptureError::picker_cancelled()));
  }
  if (const auto* failure = std::get_if<cm::PickerFailure>(&outcome)) {
    return base::fail(SmartCaptureFailure::capture(cm::classify_capture_error(failure->text)));
  }
  const auto& picked = std::get<cm::PickerResult>(outcome);
  cm::MacCaptureTarget target;
  std::optional<std::int32_t> owner;
  // Only the first picked display or window is used. A pick lacking the requested kind is refused
  // as a kind mismatch.
  if (target_kind == TargetKind::Display) {
    if (picked.display_ids.empty()) {
      return base::fail(SmartCaptureFailure::capture(cm::MacCaptureError::target_kind_mismatch()));
    }
    target = cm::DisplayTarget{picked.display_ids.front()};
  } else {
    if (picked.windows.empty()) {
      return base::fail(SmartCaptureFailure::capture(cm::MacCaptureError::target_kind_mismatch()));
    }
    target = cm::WindowTarget{picked.windows.front().window_id};
    // Only a window target carries an owning process id.
    owner = picked.windows.front().owner_pid;
  }
  if (!picked.filter) return base::fail(SmartCaptureFailure::capture(cm::MacCaptureError::failed("no content filter")));
  // The canvas is the content rectangle in pixels, points times the filter's scale, then fitted by
  // `fit_session_canvas`.
  const cm::Rect content = picked.filter->content_rect();
  const float scale = picked.filter->point_pixel_scale();
  const capture_domain::PixelSize canvas =
      fit_session_canvas(truncated_pixels(content.width, scale), truncated_pixels(content.height, scale));
  cm::MacCaptureSelection selection(app->backends, target, owner, picked.filter, canvas.width, canvas.height,
                                    target_kind);

  // The session is created on disk while the slot is unlocked; `selecting` still refuses rivals
  // meanwhile.
  auto data = create_session_data(*app, selection, source);
  if (!data) return base::fail(std::move(data.error()));
  // The same board is shared with the session data and with `shown_`, so snapshot readers see what
  // the session writes.
  auto board = std::make_shared<SnapshotBoard>(selection.target_kind());
  data->board = board;
  // Worker, sender, monitor and reader stay empty until `start`.
  SmartSession session{std::nullopt, selection, share_session_data(std::move(*data)), std::nullopt, std::nullopt,
                       nullptr,      nullptr};
  // Taken before the session is moved into the slot.
  const SmartCaptureSnapshot snapshot = session.snapshot();
  {
    // Session and board are published together under the manager lock, as `shown_` requires.
    auto slot = slot_.lock();
    slot->session.emplace(std::move(session));
    *shown_.lock() = std::move(board);
  }
  emit_snapshot(*app, snapshot);
  return snapshot;
}

// Holds the manager lock until the session's new threads and channel are stored, so no other
// command sees a half-started session.
Fallible<SmartCaptureSnapshot> SmartCaptureManager::start(const AppHandle& app) {
  auto slot = slot_.lock();
  if (!slot->session) return base::fail(refusal("먼저 캡처 대상을 선택해 주세요."));
  SmartSession& session = *slot->session;
  {
    auto data = session.data->lock();
    if (data->status != SmartCaptureStatus::Ready) return base::fail(refusal("준비된 세션만 시작할 수 있습니다."));
    data->status = SmartCaptureStatus::Recording;
    data->input_suspended = false;
    (void)snapshot_data(*data, session.selection.target_kind());  // shown even if what follows fails
    if (auto journaled = append_journal(*app->files, data->journal_path, StateChanged{SmartCaptureStatus::Recording});
        !journaled) {
      return base::fail(std::move(journaled.error()));
    }
  }
  // The receiver goes to the worker; the sender is shared by the session and the input sink.
  auto [sender, receiver] = base::make_channel<WorkerMessage>();
  // Drained after a burst: the freed events' pages go back to the system, not to the heap's
  // free lists for good.
  auto backlog = std::make_shared<CompanionBacklog>([] { (void)malloc_trim(0); });
  // Shared between the worker and the target reader; the worker lambda keeps its own reference, so
  // it lives as long as the thread.
  auto env = std::make_shared<SessionWorkerEnvironment>(app, session.selection, session.data);
  // Where the window is, so that what the pointer rests on is read from the first moment.
  (void)env->metadata();
  auto worker = base::spawn_named("velotra-smart-step-worker", [env, rx = std::move(receiver)]() mutable {
    run_worker(*env, rx);
    // The session's screenshots are done: the encoder's buffers go with it.
    platform::release_png_encoder();
  });
  // A spawn failure is reported as an I/O failure.
  if (!worker) return base::fail(SmartCaptureFailure::io(std::move(worker.error())));

  std::optional<cm::MacEventMonitor> monitor;
  std::shared_ptr<TargetReader> reader;
  // The monitor is tried only when input monitoring is granted. Its sink holds a copy of the
  // sender and the reader.
  if (cm::read_permissions(*app->backends.permissions).input_monitoring) {
    reader = std::make_shared<TargetReader>(env);
    auto started = cm::MacEventMonitor::start(app->backends.input, std::make_unique<TargetReadingSink>(sender, reader));
    if (started) monitor.emplace(std::move(*started));  // without it the recording goes on, manual only
  }
  // `automatic_steps` tells the page whether input can produce steps.
  session.data->lock()->automatic_steps = monitor.has_value();
  session.worker_sender.emplace(std::move(sender));
  session.companion_backlog = std::move(backlog);
  session.worker.emplace(std::move(*worker));
  session.event_monitor = std::move(monitor);
  session.target_reader = std::move(reader);
  // One snapshot is emitted and the other returned; the lock is released before emitting.
  const SmartCaptureSnapshot announce = session.snapshot();
  const SmartCaptureSnapshot answer = session.snapshot();
  slot.unlock();
  emit_snapshot(*app, announce);
  return answer;
}

Fallible<SmartCaptureSnapshot> SmartCaptureManager::pause(const AppHandle& app) {
  return transition(app, SmartCaptureStatus::Recording, SmartCaptureStatus::Paused,
                    "녹화 중인 세션만 일시정지할 수 있습니다.");
}

Fallible<SmartCaptureSnapshot> SmartCaptureManager::resume(const AppHandle& app) {
  return transition(app, SmartCaptureStatus::Paused, SmartCaptureStatus::Recording,
                    "일시정지된 세션만 재개할 수 있습니다.");
}

// Locks the slot, then the session data, the same order every command uses.
Fallible<SmartCaptureSnapshot> SmartCaptureManager::transition(const AppHandle& app, SmartCaptureStatus from,
                                                               SmartCaptureStatus to, std::string_view refused) {
  auto slot = slot_.lock();
  if (!slot->session) return base::fail(refusal(kNoActiveSession));
  auto data = slot->session->data->lock();
  if (data->status != from) return base::fail(refusal(refused));
  data->status = to;
  // Input counts only while recording.
  data->input_suspended = to != SmartCaptureStatus::Recording;
  // Taken before journaling, so the snapshot shows the new status even when the journal append
  // fails. The change is returned, not emitted.
  const SmartCaptureSnapshot changed = snapshot_data(*data, slot->session->selection.target_kind());
  if (auto journaled = append_journal(*app->files, data->journal_path, StateChanged{to}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  return changed;
}

// Checks the status under the data lock, then releases that lock before sending. The worker makes
// the step later; this returns as soon as the message is queued.
Fallible<void> SmartCaptureManager::manual_step() {
  auto slot = slot_.lock();
  if (!slot->session) return base::fail(refusal(kNoActiveSession));
  {
    auto data = slot->session->data->lock();
    if (data->status != SmartCaptureStatus::Recording || data->input_suspended) {
      return base::fail(refusal("녹화 중일 때만 수동 Step을 만들 수 있습니다."));
    }
  }
  if (!slot->session->worker_sender) return base::fail(refusal(kNoWorker));
  // A failed send means the worker's receiver is gone.
  if (!slot->session->worker_sender->send(ManualStepMessage{})) {
    return base::fail(SmartCaptureFailure::closed_channel());
  }
  return {};
}

// Accepted only for a window target while recording with input not suspended, and only while the
// backlog has room.
Fallible<void> SmartCaptureManager::submit_companion(cp::CompanionSemanticEvent event) {
  auto slot = slot_.lock();
  if (!slot->session) return base::fail(refusal(kNoActiveSession));
  if (slot->session->selection.target_kind() != TargetKind::Window) {
    return base::fail(refusal("Chrome DOM companion은 선택한 단일 Chrome 창에서만 사용할 수 있습니다."));
  }
  {
    auto data = slot->session->data->lock();
    if (data->status != SmartCaptureStatus::Recording || data->input_suspended) {
      return base::fail(refusal("녹화 중일 때만 companion event를 받을 수 있습니다."));
    }
  }
  if (!slot->session->worker_sender) return base::fail(refusal(kNoWorker));
  const auto& backlog = slot->session->companion_backlog;
  // `take()` reserves a backlog place. A failed take is counted and refused, and nothing is sent.
  if (backlog && !backlog->take()) {
    refused_companion_events_.fetch_add(1);
    return base::fail(refusal("처리를 기다리는 companion event가 너무 많습니다."));
  }
  auto message = CompanionMessage{std::make_unique<cp::CompanionSemanticEvent>(std::move(event)),
                                  backlog ? BacklogPlace(backlog) : BacklogPlace(), std::chrono::steady_clock::now()};
  if (!slot->session->worker_sender->send(WorkerMessage{std::move(message)})) {
    return base::fail(SmartCaptureFailure::closed_channel());
  }
  return {};
}

// Copies the board pointer under `shown_` alone and reads the board after releasing it, so this
// never waits for the manager or the session lock.
std::optional<SmartCaptureSnapshot> SmartCaptureManager::snapshot() {
  const std::shared_ptr<SnapshotBoard> board = *shown_.lock();
  if (!board) return std::nullopt;
  return board->read();
}

// Moves the session out and empties the slot at once. The slot lock stays held until the end, so
// other commands wait and then find no session.
Fallible<SmartCaptureSnapshot> SmartCaptureManager::finalize(const AppHandle& app) {
  auto slot = slot_.lock();
  if (!slot->session) return base::fail(refusal("완료할 세션이 없습니다."));
  SmartSession session = std::move(*slot->session);
  slot->session.reset();
  // The page learns at once that the session is being saved, and keeps seeing it so (with
  // each step the worker still commits) until the finalize ends; the menu bar hears of it
  // only from those steps.
  const std::shared_ptr<SnapshotBoard> board = *shown_.lock();
  // Only the page is told directly; `begin_finalizing` gives nothing when there is no board.
  if (auto saving = board ? board->begin_finalizing() : std::nullopt; saving && app->events) {
    app->events->smart_capture_updated(*saving);
  }

  // The shutdown order matters: input stops, then the target reader, then the worker is told to
  // stop and its channel closed. Only then is it joined, so it commits all it already queued.
  if (session.event_monitor) std::move(*session.event_monitor).stop();
  session.event_monitor.reset();
  // Ends within one read: the tap's thread stopped it without waiting.
  if (session.target_reader) {
    session.target_reader->stop();
    session.target_reader->join();
  }
  // The send result is ignored; a worker already gone needs no stop.
  if (session.worker_sender) (void)session.worker_sender->send(StopMessage{});
  session.worker_sender.reset();
  // The worker's last commit may wait for the main thread to take its status; the main
  // thread never takes an engine lock, so this join always ends.
  if (session.worker) session.worker->join();
  session.worker.reset();

  platform::FileSystem& fs = *app->files;
  const TargetKind kind = session.selection.target_kind();
  SmartCaptureSnapshot announce;
  // Runs under the session data lock; every failure path marks the session failed and sets the
  // snapshot to announce.
  Fallible<SmartCaptureSnapshot> answer = [&]() -> Fallible<SmartCaptureSnapshot> {
    auto data = session.data->lock();
    // A failed finalize leaves the session failed and told, so the quit guard does not
    // keep waiting for a recording that can never complete.
    auto fail = [&](SmartCaptureFailure failure) -> Fallible<SmartCaptureSnapshot> {
      mark_failed_locked(fs, *data, failure);
      announce = snapshot_data(*data, kind);
      return base::fail(std::move(failure));
    };
    data->status = SmartCaptureStatus::Finalizing;
    if (auto j = append_journal(fs, data->journal_path, StateChanged{SmartCaptureStatus::Finalizing}); !j) {
      return fail(std::move(j.error()));
    }
    // Built from everything the worker committed, since the worker has been joined by now.
    const cp::NativeCaptureManifestV1 manifest = cp::native_manifest(data->header, data->assets, data->steps);
    if (auto written = atomic_json_write(fs, data->directory / kManifestName, manifest); !written) {
      return fail(std::move(written.error()));
    }
    data->status = SmartCaptureStatus::Completed;
    data->input_suspended = false;
    if (auto j = append_journal(fs, data->journal_path, StateChanged{SmartCaptureStatus::Completed}); !j) {
      return fail(std::move(j.error()));
    }
    announce = snapshot_data(*data, kind);
    return announce;
  }();
  // Cleared on success and failure alike, so `snapshot()` then reports no session.
  shown_.lock()->reset();
  slot.unlock();
  // On failure this announces the Failed snapshot while the error is returned.
  emit_snapshot(*app, announce);
  return answer;
}

}  // namespace velotra_desktop_lib::smart_capture
