#include "device_capture/manager.hpp"

#include "capture_devices/canvas.hpp"
#include "device_capture/files.hpp"
#include "platform/durable.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::device_capture {
namespace {

namespace cd = capture_devices;
namespace cp = capture_protocol;
namespace sc = smart_capture;
using namespace std::chrono_literals;
using capture_domain::Platform;
using capture_domain::TargetKind;

constexpr auto kCaptureSpacing = 600ms;
constexpr std::string_view kNoSession = "활성 device 세션이 없습니다.";
constexpr std::string_view kSessionHeld = "현재 device 세션을 완료한 뒤 새 대상을 선택해 주세요.";

base::Unexpected<SmartCaptureFailure> refusal(std::string_view message) {
  return base::fail(SmartCaptureFailure::invalid_state(std::string(message)));
}

Platform platform_of(const cd::DeviceTarget& target) {
  return target.platform == cd::DevicePlatform::Ios ? Platform::Ios : Platform::Android;
}

// Writes the placed frame as the session's next asset, hashes it from disk and journals it.
// The session is only read: the caller adds the asset.
Fallible<cp::NativeAsset> commit_asset(platform::FileSystem& fs, const DeviceSession& session,
                                       platform::PngEncoder& encoder, const cd::DeviceFrame& frame,
                                       const cd::NormalizedFrame& placed) {
  const cp::NativeCanvas& canvas = session.header.canvas;
  cp::NativeAsset asset = cp::numbered_png_asset(session.assets.size());
  const std::filesystem::path file = session.directory / asset.file_path;
  if (auto written = atomic_png_write(fs, encoder, file, canvas.width, canvas.height, placed.rgba); !written) {
    return base::fail(std::move(written.error()));
  }
  auto digest = sha256_file(fs, file);
  if (!digest) return base::fail(std::move(digest.error()));
  auto captured_at = sc::timestamp();
  if (!captured_at) return base::fail(std::move(captured_at.error()));

  asset.width = canvas.width;
  asset.height = canvas.height;
  asset.sha256 = std::move(*digest);
  asset.captured_at = std::move(*captured_at);
  asset.producer =
      platform_of(session.target) == Platform::Ios ? cp::NativeProducer::IosSimctl : cp::NativeProducer::AndroidAdb;
  auto& capture = asset.capture;
  capture.target_kind = TargetKind::Emulator;
  capture.source_bounds_points = {0, 0, static_cast<double>(frame.width), static_cast<double>(frame.height)};
  capture.source_pixel_size = {frame.width, frame.height};
  capture.point_to_pixel_scale = 1.0;
  capture.transform = {placed.canvas_width, placed.canvas_height, placed.scale, placed.offset_x, placed.offset_y};
  capture.rotation_degrees = frame.rotation;

  if (auto journaled = append_journal(fs, session.journal_path, sc::AssetCommitted{asset, 0}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  return asset;
}

// A selection's new session: the device's first frame, which sets the canvas, the session
// directory, and the journal's first three lines (the header, the first frame as asset 0,
// "ready"). Runs without the manager's lock, in a directory no other session uses.
Fallible<DeviceSession> open_session(const DeviceHost& app, const DeviceCapture& capture, sc::EngineClock& clock,
                                     const cd::DeviceTarget& target,
                                     const std::optional<std::string>& custom_adb_path) {
  platform::FileSystem& fs = *app.files;
  auto frame = capture(target, custom_adb_path);
  if (!frame) return base::fail(device_failure(frame.error()));
  auto canvas = cd::canonical_canvas(*frame);
  if (!canvas) return base::fail(device_failure(canvas.error()));
  auto made_header = sc::new_session_header(std::string(kDeviceSessionTitle),
                                            cp::NativeSource{cp::NativeSource::Emulator{platform_of(target)}},
                                            cp::NativeCanvas{canvas->width, canvas->height, 30});
  if (!made_header) return base::fail(std::move(made_header.error()));
  auto data = app.app_data_dir();
  if (!data) return base::fail(SmartCaptureFailure::io(std::move(data.error())));

  DeviceSession session;
  session.target = target;
  session.custom_adb_path = custom_adb_path;
  session.header = std::move(*made_header);
  const cp::NativeSessionHeader& header = session.header;
  session.directory = *data / cp::kCapturesFolder / header.session_id;
  if (auto made = sc::with_io_failure(platform::create_directories(fs, session.directory / cp::kAssetsFolder)); !made) {
    return base::fail(std::move(made.error()));
  }
  session.journal_path = session.directory / cp::kJournalName;
  session.status = SmartCaptureStatus::Ready;

  if (auto journaled = append_journal(fs, session.journal_path, sc::SessionStarted{header}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  auto placed = cd::normalize_frame(*frame, header.canvas.width, header.canvas.height);
  if (!placed) return base::fail(device_failure(placed.error()));
  auto committed = commit_asset(fs, session, session.png, *frame, *placed);
  if (!committed) return base::fail(std::move(committed.error()));
  session.last_capture_at = clock.now();
  session.assets.push_back(std::move(*committed));
  if (auto ready = session.transition(fs, SmartCaptureStatus::Ready); !ready)
    return base::fail(std::move(ready.error()));
  return session;
}

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

cp::NativeStep manual_step(const DeviceSession& session, std::string before_asset_id, std::string after_asset_id) {
  cp::NativeStep step;
  step.id = device_step_id(session.steps.size());
  step.index = static_cast<std::uint32_t>(session.steps.size());
  step.step_type = cp::NativeStepType::Manual;
  step.before_asset_id = std::move(before_asset_id);
  step.after_asset_id = std::move(after_asset_id);
  step.trigger.occurred_at_ms = wall_clock_ms();
  step.trigger.x = static_cast<double>(session.header.canvas.width) / 2;
  step.trigger.y = static_cast<double>(session.header.canvas.height) / 2;
  step.trigger.normalized_x = 0.5;
  step.trigger.normalized_y = 0.5;
  step.trigger.label = "수동 Device Step";
  return step;
}

// Finishes what a failed command could not take back, before anything else is journaled:
// a line appended after an unpaired asset or after "finalizing" would break the session.
// `keep_finalizing`: a retried finalize goes on from its "finalizing" line instead.
Fallible<void> settle_journal(platform::FileSystem& fs, base::Guarded<DeviceCaptureManager::Slot>& slot,
                              DeviceSession& session, bool keep_finalizing) {
  if (session.pending_takeback) {
    if (auto taken = take_back(fs, session.journal_path, *session.pending_takeback); !taken) return taken;
    auto held = slot.lock();
    session.pending_takeback.reset();
  }
  if (session.pending_finalizing && !keep_finalizing) {
    if (auto cut = cut_journal(fs, session.journal_path, *session.pending_finalizing); !cut) return cut;
    auto held = slot.lock();
    session.pending_finalizing.reset();
  }
  return {};
}

}  // namespace

DeviceCaptureManager::DeviceCaptureManager() : DeviceCaptureManager(cd::system_environment()) {}

DeviceCaptureManager::DeviceCaptureManager(std::shared_ptr<cd::DeviceEnvironment> env)
    : env_(std::move(env)), capture_(device_capture_on(env_)), clock_(sc::real_clock()) {}

DeviceCaptureManager::DeviceCaptureManager(DeviceCapture capture, std::shared_ptr<sc::EngineClock> clock)
    : env_(cd::system_environment()), capture_(std::move(capture)), clock_(std::move(clock)) {}

DeviceSession* DeviceCaptureManager::held_session() {
  auto slot = slot_.lock();
  return slot->session ? &*slot->session : nullptr;
}

Fallible<SmartCaptureSnapshot> select_device_capture_target(const DeviceHost& app, DeviceCaptureManager& manager,
                                                            const cd::DeviceTarget& target,
                                                            const std::optional<std::string>& custom_adb_path) {
  {
    auto slot = manager.slot_.lock();
    // A second selection would capture and write a session that has nowhere to go.
    if (slot->session || slot->selecting) return refusal(kSessionHeld);
    slot->selecting = true;
  }
  struct ClearMark {
    base::Guarded<DeviceCaptureManager::Slot>& slot;
    ~ClearMark() { slot.lock()->selecting = false; }
  } clear_mark{manager.slot_};

  auto session = open_session(app, manager.capture_, *manager.clock_, target, custom_adb_path);
  if (!session) return base::fail(std::move(session.error()));
  const SmartCaptureSnapshot snapshot = session->snapshot();
  // Told under the operation lock, as every other device command does, so that a start that
  // follows at once cannot be overtaken by this "ready" on the menu bar.
  auto operation = manager.operation_.lock();
  manager.slot_.lock()->session.emplace(std::move(*session));
  emit_snapshot(app, snapshot);
  return snapshot;
}

Fallible<SmartCaptureSnapshot> change_status(const DeviceHost& app, DeviceCaptureManager& manager,
                                             SmartCaptureStatus from, SmartCaptureStatus to, std::string_view refused) {
  auto operation = manager.operation_.lock();
  DeviceSession* session = manager.held_session();
  if (session == nullptr) return refusal(kNoSession);
  if (session->status != from) return refusal(refused);
  platform::FileSystem& fs = *app.files;
  if (auto settled = settle_journal(fs, manager.slot_, *session, false); !settled) {
    return base::fail(std::move(settled.error()));
  }
  // The new status holds even when its record fails: the failure is answered, nobody else is
  // told, and the journal (its failed line cut back) still ends in `from`.
  manager.slot_.lock()->session->status = to;
  if (auto journaled = append_journal(fs, session->journal_path, sc::StateChanged{to}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  SmartCaptureSnapshot snapshot;
  {
    auto slot = manager.slot_.lock();
    snapshot = session->snapshot();
  }
  emit_snapshot(app, snapshot);
  return snapshot;
}

Fallible<SmartCaptureSnapshot> start_device_capture(const DeviceHost& app, DeviceCaptureManager& manager) {
  return change_status(app, manager, SmartCaptureStatus::Ready, SmartCaptureStatus::Recording,
                       "준비된 device 세션만 시작할 수 있습니다.");
}

Fallible<SmartCaptureSnapshot> pause_device_capture(const DeviceHost& app, DeviceCaptureManager& manager) {
  return change_status(app, manager, SmartCaptureStatus::Recording, SmartCaptureStatus::Paused,
                       "녹화 중인 device 세션만 일시정지할 수 있습니다.");
}

Fallible<SmartCaptureSnapshot> resume_device_capture(const DeviceHost& app, DeviceCaptureManager& manager) {
  return change_status(app, manager, SmartCaptureStatus::Paused, SmartCaptureStatus::Recording,
                       "일시정지된 device 세션만 계속할 수 있습니다.");
}

Fallible<SmartCaptureSnapshot> create_manual_device_step(const DeviceHost& app, DeviceCaptureManager& manager) {
  auto operation = manager.operation_.lock();
  DeviceSession* held = manager.held_session();
  if (held == nullptr) return refusal(kNoSession);
  DeviceSession& session = *held;
  if (session.status != SmartCaptureStatus::Recording) return refusal("녹화 중일 때만 device Step을 만들 수 있습니다.");
  sc::EngineClock& clock = *manager.clock_;
  if (session.last_capture_at) {
    const auto since = clock.now() - *session.last_capture_at;
    if (since < kCaptureSpacing) clock.sleep_for(kCaptureSpacing - since);
  }
  if (session.assets.empty()) return refusal("초기 device 장면이 없습니다.");
  platform::FileSystem& fs = *app.files;
  if (auto settled = settle_journal(fs, manager.slot_, session, false); !settled) {
    return base::fail(std::move(settled.error()));
  }
  std::string before = session.assets.back().id;

  auto frame = manager.capture_(session.target, session.custom_adb_path);
  if (!frame) return base::fail(device_failure(frame.error()));
  auto placed = cd::normalize_frame(*frame, session.header.canvas.width, session.header.canvas.height);
  if (!placed) return base::fail(device_failure(placed.error()));
  auto length = journal_length(fs, session.journal_path);
  if (!length) return base::fail(std::move(length.error()));
  auto asset = commit_asset(fs, session, session.png, *frame, *placed);
  if (!asset) return base::fail(std::move(asset.error()));
  const auto captured_at = clock.now();

  cp::NativeStep step = manual_step(session, std::move(before), asset->id);
  if (auto journaled = append_journal(fs, session.journal_path, sc::StepCommitted{step}); !journaled) {
    // An asset line that no step pairs would end the chain that recovery checks: the asset
    // goes back with its step, and the next step starts from the same asset again.
    const Takeback takeback{*length, session.directory / asset->file_path};
    const bool taken = take_back(fs, session.journal_path, takeback).has_value();
    auto slot = manager.slot_.lock();
    session.last_capture_at = captured_at;
    if (!taken) session.pending_takeback = takeback;
    return base::fail(std::move(journaled.error()));
  }
  SmartCaptureSnapshot snapshot;
  {
    auto slot = manager.slot_.lock();
    session.last_capture_at = captured_at;
    session.assets.push_back(std::move(*asset));
    session.steps.push_back(std::move(step));
    snapshot = session.snapshot();
  }
  emit_snapshot(app, snapshot);
  return snapshot;
}

Fallible<SmartCaptureSnapshot> finalize_device_capture(const DeviceHost& app, DeviceCaptureManager& manager) {
  auto operation = manager.operation_.lock();
  DeviceSession* held = manager.held_session();
  if (held == nullptr) return refusal(kNoSession);
  DeviceSession& session = *held;
  const SmartCaptureStatus previous = session.status;
  if (previous == SmartCaptureStatus::Finalizing || previous == SmartCaptureStatus::Completed) {
    return refusal("완료할 수 없는 device 세션 상태입니다.");
  }
  platform::FileSystem& fs = *app.files;
  if (auto settled = settle_journal(fs, manager.slot_, session, true); !settled) {
    return base::fail(std::move(settled.error()));
  }
  auto length = journal_length(fs, session.journal_path);
  if (!length) return base::fail(std::move(length.error()));
  // The journal's length before "finalizing", and whether a finalize that failed before left
  // that line in place (a cut that never reached the disk leaves the journal at that length).
  const std::uint64_t before = session.pending_finalizing.value_or(*length);
  const bool journaled_before = *length > before;
  const std::filesystem::path manifest_file = session.directory / cp::kManifestName;
  // A failed finalize goes back to where it began, the state the menu bar still shows, so it
  // can be tried again and the quit guard never waits on a finalize that cannot complete. Its
  // "finalizing" line is cut back, as a failed step's lines are: the journal allows nothing
  // after it but "completed". No manifest is left behind: its presence says the session is
  // finished.
  auto undo = [&](SmartCaptureFailure failure) -> Fallible<SmartCaptureSnapshot> {
    if (fs.remove_file(manifest_file)) (void)platform::sync_parent(fs, manifest_file);
    const bool cut = cut_journal(fs, session.journal_path, before).has_value();
    auto slot = manager.slot_.lock();
    session.status = previous;
    // Left as it is, the line still allows what a retry writes; everything else cuts it first.
    if (cut) {
      session.pending_finalizing.reset();
    } else {
      session.pending_finalizing = before;
    }
    return base::fail(std::move(failure));
  };
  if (!journaled_before) {
    if (auto finalizing = append_journal(fs, session.journal_path, sc::StateChanged{SmartCaptureStatus::Finalizing});
        !finalizing) {
      return base::fail(std::move(finalizing.error()));
    }
  }
  manager.slot_.lock()->session->status = SmartCaptureStatus::Finalizing;
  const cp::NativeCaptureManifestV1 manifest = cp::native_manifest(session.header, session.assets, session.steps);
  if (auto written = write_manifest(fs, session.directory, manifest); !written) {
    return undo(std::move(written.error()));
  }
  if (auto completed = append_journal(fs, session.journal_path, sc::StateChanged{SmartCaptureStatus::Completed});
      !completed) {
    return undo(std::move(completed.error()));
  }
  SmartCaptureSnapshot snapshot;
  {
    auto slot = manager.slot_.lock();
    session.status = SmartCaptureStatus::Completed;
    session.pending_finalizing.reset();
    snapshot = session.snapshot();
  }
  emit_snapshot(app, snapshot);
  manager.slot_.lock()->session.reset();
  return snapshot;
}

std::optional<SmartCaptureSnapshot> device_capture_snapshot(DeviceCaptureManager& manager) {
  auto slot = manager.slot_.lock();
  if (!slot->session) return std::nullopt;
  return slot->session->snapshot();
}

}  // namespace velotra_desktop_lib::device_capture
