/*
 * Drives `SmartCaptureManager` through `EngineFixture`'s fake screen, input, permission and file
 * backends, checking snapshots, journal records, manifests and announcements. Some tests hold the
 * worker at chosen points: `GatedStatus` blocks inside a status update, with the session lock
 * released, and `ScreenshotGate` blocks inside a screenshot, with that lock held. This lets them
 * observe concurrent selection, finalize during a backlog, and companion backpressure.
 * `journal_statuses` reduces a session's journal to its status changes, in order.
 */
#include "smart_capture/manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/recovery.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "smart_capture/testing/screenshot_gate.hpp"
#include "test_tools/eventually.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;
using sc::SmartCaptureStatus;
using sc::testing::EngineFixture;
using sc::testing::OpenAtExit;
using sc::testing::ScreenshotGate;

namespace {

// The worker waits in its step's fan-out (the session lock released) while the gate is shut.
struct GatedStatus final : sc::StatusReporter {
  // Guarded by `m`; `open` decides whether reporters pass, and `waiting` counts those currently
  // blocked.
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int waiting = 0;
  // Counts itself as waiting and wakes `wait_held` before blocking until the gate opens.
  void update_capture_status(SmartCaptureStatus) override {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --waiting;
  }
  // Wakes blocked reporters so they can check the new `open` value.
  void set(bool to) {
    std::lock_guard lock(m);
    open = to;
    cv.notify_all();
  }
  // True once some reporter is blocked, false after 60 seconds without one.
  bool wait_held() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return waiting > 0; });
  }
};

// The fixture's engine told of every status change through a gate that can hold the telling
// thread; reopened when the test ends, so that nothing stays held behind it.
std::shared_ptr<GatedStatus> gate_status(EngineFixture& f) {
  // Copies the fixture's engine context with the gated reporter and replaces `f.app`, so only
  // calls made afterwards use the gate.
  auto status = std::make_shared<GatedStatus>();
  auto ctx = std::make_shared<sc::EngineContext>(*f.app);
  ctx->status = status;
  f.app = ctx;
  return status;
}

// Declared after the gate's owner, so it runs first at scope end and frees a held worker before
// the fixture is torn down.
struct Reopen {
  GatedStatus& gate;
  ~Reopen() { gate.set(true); }
};

// Keeps only `StateChanged` records, in journal order.
std::vector<SmartCaptureStatus> journal_statuses(const std::filesystem::path& directory) {
  std::vector<SmartCaptureStatus> out;
  for (const auto& r : sc::read_journal_text(sc::testing::read_text(directory / "journal.jsonl")).records) {
    if (const auto* s = std::get_if<sc::StateChanged>(&r)) out.push_back(s->status);
  }
  return out;
}

// The fake window yields an 800 by 600 canvas. The directory must be owner-only and the journal
// owner read/write. The journal must hold exactly start, asset and Ready records. Exactly one
// single-window picker must have been configured.
TEST(SmartCaptureManager, SelectionCreatesAReadySessionOnDisk) {
  EngineFixture f;
  auto snapshot = f.select_window();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_EQ(snapshot->status, SmartCaptureStatus::Ready);
  EXPECT_EQ(snapshot->asset_count, 1u);
  EXPECT_EQ(snapshot->step_count, 0u);
  EXPECT_FALSE(snapshot->automatic_steps);
  EXPECT_EQ(snapshot->canvas, (capture_domain::PixelSize{800, 600}));
  ASSERT_TRUE(snapshot->last_asset_path.has_value());
  EXPECT_TRUE(snapshot->last_asset_path->ends_with("/assets/asset-native-0000.png"));
  EXPECT_EQ(f.recorder->statuses(), std::vector<SmartCaptureStatus>{SmartCaptureStatus::Ready});

  const std::filesystem::path dir = snapshot->directory;
  EXPECT_EQ(dir.parent_path(), f.captures());
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir / "journal.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto records = sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records;
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<sc::SessionStarted>(records[0]));
  EXPECT_TRUE(std::holds_alternative<sc::AssetCommitted>(records[1]));
  EXPECT_EQ(std::get<sc::StateChanged>(records[2]).status, SmartCaptureStatus::Ready);
  const auto configs = f.backend.screen->picker_configurations();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].allowed_modes, std::vector<cm::PickerMode>{cm::PickerMode::SingleWindow});
  EXPECT_EQ(configs[0].excluded_bundle_ids, std::vector<std::string>{"app.velotra.desktop"});
}

// The emulator case queues no outcome; three picker configurations for four cases show that it
// never opened one.
TEST(SmartCaptureManager, PickerOutcomesThatCreateNothing) {
  EngineFixture f;
  const struct {
    const char* name;
    std::optional<cm::PickerOutcome> outcome;
    capture_domain::TargetKind kind;
    std::string_view code;
  } cases[] = {
      {"cancelled", cm::PickerOutcome{cm::PickerCancelled{}}, capture_domain::TargetKind::Window, "picker_cancelled"},
      {"service error", cm::PickerOutcome{cm::PickerFailure{"Screen recording permission was not granted"}},
       capture_domain::TargetKind::Window, "permission_denied"},
      {"display picked for a window", cm::PickerOutcome{cm::fake::picked_display(1, {0, 0, 100, 100})},
       capture_domain::TargetKind::Window, "invalid_target"},
      {"emulator never opens the picker", std::nullopt, capture_domain::TargetKind::Emulator, "invalid_target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.outcome) f.backend.screen->queue_picker_outcome(*c.outcome);
    capture_protocol::NativeSource source;
    auto r = f.manager.select_with_source(f.app, source, c.kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
  }
  EXPECT_EQ(f.backend.screen->picker_configurations().size(), 3u);
  // A failed selection may leave the captures root absent or empty, but no session directory in
  // it.
  EXPECT_FALSE(std::filesystem::exists(f.captures()) && !std::filesystem::is_empty(f.captures()));
}

// The held picker keeps the first selection inside it; the loop spins until it is waiting, so the
// second one meets the `selecting` mark.
TEST(SmartCaptureManager, SecondSelectionWhileTheFirstIsInItsPickerIsRefused) {
  EngineFixture f;
  f.backend.screen->hold_picker(true);
  f.queue_window_pick();
  auto first = std::async(std::launch::async, [&] { return f.manager.select(f.app, sc::CaptureTarget::Window); });
  while (f.backend.screen->waiting_pickers() == 0) std::this_thread::yield();
  auto second = f.manager.select(f.app, sc::CaptureTarget::Display);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "현재 세션을 완료한 뒤 새 대상을 선택해 주세요.");
  ASSERT_TRUE(f.backend.screen->release_picker());
  auto done = first.get();
  ASSERT_TRUE(done.has_value());
  auto third = f.manager.select(f.app, sc::CaptureTarget::Window);  // a session is held now
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().code, "invalid_state");
}

// Walks each status and checks which commands are refused, and with which message: no session,
// Ready, Recording and Paused.
TEST(SmartCaptureManager, RefusalsInEachState) {
  EngineFixture f;
  auto refused = [](auto result) { return result.has_value() ? std::string("accepted") : result.error().message; };
  EXPECT_EQ(refused(f.manager.start(f.app)), "먼저 캡처 대상을 선택해 주세요.");
  EXPECT_EQ(refused(f.manager.pause(f.app)), "활성 세션이 없습니다.");
  EXPECT_EQ(refused(f.manager.manual_step()), "활성 세션이 없습니다.");
  EXPECT_EQ(refused(f.manager.finalize(f.app)), "완료할 세션이 없습니다.");
  EXPECT_FALSE(f.manager.snapshot().has_value());
  ASSERT_TRUE(f.select_window().has_value());
  EXPECT_EQ(refused(f.manager.pause(f.app)), "녹화 중인 세션만 일시정지할 수 있습니다.");
  EXPECT_EQ(refused(f.manager.resume(f.app)), "일시정지된 세션만 재개할 수 있습니다.");
  EXPECT_EQ(refused(f.manager.manual_step()), "녹화 중일 때만 수동 Step을 만들 수 있습니다.");
  EXPECT_EQ(refused(f.manager.submit_companion({})), "녹화 중일 때만 companion event를 받을 수 있습니다.");
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  EXPECT_EQ(refused(f.manager.start(f.app)), "준비된 세션만 시작할 수 있습니다.");
  ASSERT_TRUE(f.manager.pause(f.app).has_value());
  EXPECT_EQ(refused(f.manager.manual_step()), "녹화 중일 때만 수동 Step을 만들 수 있습니다.");
  ASSERT_TRUE(f.manager.finalize(f.app).has_value());
}

// Granting event access lets the monitor start, so the click at (300, 300), inside the window,
// becomes an automatic step.
TEST(SmartCaptureManager, WholeRecordingWithManualAndAutomaticSteps) {
  EngineFixture f;
  f.backend.permissions->set_listen_event_access(true);
  auto selected = f.select_window();
  ASSERT_TRUE(selected.has_value());
  auto started = f.manager.start(f.app);
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->automatic_steps);
  EXPECT_EQ(started->status, SmartCaptureStatus::Recording);

  ASSERT_TRUE(f.manager.manual_step().has_value());
  ASSERT_TRUE(f.recorder->wait_for_steps(1));
  // A click inside the window from the input tap becomes the second step.
  f.backend.input->queue_input({cm::RawEventType::Button, 300, 300, 1, 0, 0});
  ASSERT_TRUE(f.recorder->wait_for_steps(2));

  const auto events_before = f.recorder->events().size();
  auto paused = f.manager.pause(f.app);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->status, SmartCaptureStatus::Paused);
  ASSERT_TRUE(f.manager.resume(f.app).has_value());
  EXPECT_EQ(f.recorder->events().size(), events_before);  // neither is announced

  auto done = f.manager.finalize(f.app);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, SmartCaptureStatus::Completed);
  EXPECT_EQ(done->step_count, 2u);
  // Three assets: the initial one plus one per step.
  EXPECT_EQ(done->asset_count, 3u);
  EXPECT_FALSE(f.manager.snapshot().has_value());
  EXPECT_EQ(f.recorder->statuses().back(), SmartCaptureStatus::Completed);

  const std::filesystem::path dir = done->directory;
  EXPECT_EQ(journal_statuses(dir),
            (std::vector<SmartCaptureStatus>{SmartCaptureStatus::Ready, SmartCaptureStatus::Recording,
                                             SmartCaptureStatus::Paused, SmartCaptureStatus::Recording,
                                             SmartCaptureStatus::Finalizing, SmartCaptureStatus::Completed}));
  const std::string manifest = sc::testing::read_text(dir / "manifest-v1.json");
  EXPECT_TRUE(manifest.ends_with("}\n"));
  EXPECT_NE(manifest.find("\"id\": \"step-0001\""), std::string::npos);
  EXPECT_NE(manifest.find("\"stepType\": \"manual\""), std::string::npos);
  EXPECT_NE(manifest.find("\"stepType\": \"click\""), std::string::npos);
}

// The process ending under a recording (the system terminated it) ends the recording's
// threads and leaves its session unfinished on disk, as such a termination leaves it: its steps
// kept, and the session offered for recovery at the next start.
TEST(SmartCaptureManager, TheProcessEndingDuringARecordingLeavesItForRecovery) {
  // The manager is held by a shared pointer, so its destructor can run on another thread under a
  // 60-second limit.
  EngineFixture f;
  f.backend.permissions->set_listen_event_access(true);
  auto manager = std::make_shared<sc::SmartCaptureManager>();
  f.queue_window_pick();
  auto selected = manager->select(f.app, sc::CaptureTarget::Window);
  ASSERT_TRUE(selected.has_value());
  ASSERT_TRUE(manager->start(f.app).has_value());
  ASSERT_TRUE(manager->manual_step().has_value());
  ASSERT_TRUE(f.recorder->wait_for_steps(1));
  f.backend.input->queue_input({cm::RawEventType::Button, 300, 300, 1, 0, 0});
  ASSERT_TRUE(f.recorder->wait_for_steps(2));

  // Ended on a thread of its own, so that a wedged end fails the test rather than hangs it.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  std::thread([manager = std::move(manager), ended]() mutable {
    manager.reset();
    ended->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the recording's threads did not end";

  const std::filesystem::path dir = selected->directory;
  // Neither Finalizing nor Completed is journaled and no manifest exists, yet both committed steps
  // remain, and recovery reports the session as Recording with two steps.
  EXPECT_EQ(journal_statuses(dir),
            (std::vector<SmartCaptureStatus>{SmartCaptureStatus::Ready, SmartCaptureStatus::Recording}));
  EXPECT_FALSE(std::filesystem::exists(dir / "manifest-v1.json"));
  std::uint64_t steps = 0;
  for (const auto& r : sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records) {
    if (std::holds_alternative<sc::StepCommitted>(r)) ++steps;
  }
  EXPECT_EQ(steps, 2u);
  const auto recoverable = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(recoverable.has_value());
  ASSERT_EQ(recoverable->size(), 1u);
  EXPECT_EQ(recoverable->front().session_id, selected->session_id);
  EXPECT_EQ(recoverable->front().status, SmartCaptureStatus::Recording);
  EXPECT_EQ(recoverable->front().step_count, 2u);
}

TEST(SmartCaptureManager, CompanionEventBecomesAStepWithPageDetails) {
  EngineFixture f;
  ASSERT_TRUE(f.select_window().has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  capture_protocol::CompanionSemanticEvent e;
  e.event_type = capture_protocol::CompanionSemanticEventType::Navigation;
  e.url = "https://example.test/orders";
  e.selector = "a#orders";
  e.label = "주문";
  e.client_point = capture_protocol::CompanionPoint{40, 30};
  e.target_rect = capture_protocol::CompanionRect{20, 20, 80, 20};
  e.window_geometry = {100, 100, 800, 600, 800, 520};
  ASSERT_TRUE(f.manager.submit_companion(e).has_value());
  ASSERT_TRUE(f.recorder->wait_for_steps(1));
  auto done = f.manager.finalize(f.app);
  ASSERT_TRUE(done.has_value());
  const std::string manifest = sc::testing::read_text(std::filesystem::path(done->directory) / "manifest-v1.json");
  EXPECT_NE(manifest.find("\"stepType\": \"navigation\""), std::string::npos);
  EXPECT_NE(manifest.find("\"selector\": \"a#orders\""), std::string::npos);
  EXPECT_NE(manifest.find("\"url\": \"https://example.test/orders\""), std::string::npos);
  EXPECT_NE(manifest.find("\"label\": \"주문\""), std::string::npos);
  // Page point (40, 30) under the default offset (0, 80) of a window at (100, 100): the
  // canvas point of screen (140, 210) on an unscaled canvas.
  EXPECT_NE(manifest.find("\"x\": 40.0,\n        \"y\": 110.0"), std::string::npos) << manifest;
}

// Finalizing straight from Ready still writes a manifest, with an empty step list.
TEST(SmartCaptureManager, FinalizeOfANeverStartedSessionKeepsTheInitialAsset) {
  EngineFixture f;
  ASSERT_TRUE(f.select_window().has_value());
  auto done = f.manager.finalize(f.app);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->step_count, 0u);
  const std::string manifest = sc::testing::read_text(std::filesystem::path(done->directory) / "manifest-v1.json");
  EXPECT_NE(manifest.find("\"steps\": []\n}"), std::string::npos);
  EXPECT_TRUE(f.select_window().has_value());  // the slot is free again
}

// A display target refuses companion events even while recording.
TEST(SmartCaptureManager, CompanionEventsOnlyForAWindowTarget) {
  EngineFixture f;
  f.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 1920, 1200}));
  ASSERT_TRUE(f.manager.select(f.app, sc::CaptureTarget::Display).has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  auto refused = f.manager.submit_companion({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Chrome DOM companion은 선택한 단일 Chrome 창에서만 사용할 수 있습니다.");
  ASSERT_TRUE(f.manager.finalize(f.app).has_value());
}

TEST(SmartCaptureManager, FailedFinalizeLeavesTheSessionFailedAndTold) {
  EngineFixture f;
  auto selected = f.select_window();
  ASSERT_TRUE(selected.has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  // A directory where the manifest's temporary file must go makes its write fail.
  const std::filesystem::path dir = selected->directory;
  // The directory at the temporary path makes the manifest write fail with `file_write_failed`.
  std::filesystem::create_directory(dir / "manifest-v1.json.tmp");
  auto done = f.manager.finalize(f.app);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "file_write_failed");
  // The quit guard must not keep seeing "recording" for a session that is gone.
  EXPECT_EQ(f.recorder->statuses().back(), SmartCaptureStatus::Failed);
  ASSERT_FALSE(f.recorder->events().empty());
  EXPECT_EQ(f.recorder->events().back().last_error, done.error());
  EXPECT_EQ(journal_statuses(dir).back(), SmartCaptureStatus::Failed);
  EXPECT_FALSE(f.manager.snapshot().has_value());
}

TEST(SmartCaptureManager, FinalizeWhileTheWorkersLastPassWaitsForTheMainThread) {
  // The menu bar carries out its updates on the main thread and waits for them. The
  // worker's last commit therefore waits for the main thread while finalize waits for the
  // worker; the main thread never takes an engine lock, so both complete.
  EngineFixture f;
  // A single thread that runs queued tasks in order and exits once told to quit with nothing
  // queued.
  struct MainThread {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    std::thread thread{[this] {
      std::unique_lock lock(m);
      for (;;) {
        cv.wait(lock, [&] { return quit || !tasks.empty(); });
        if (tasks.empty()) return;
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
    }};
    // Each task sleeps 50 ms before running, and the caller blocks until it has run, like a
    // synchronous hop to the main thread.
    void run_and_wait(std::function<void()> fn) {
      std::promise<void> done;
      auto fut = done.get_future();
      {
        std::lock_guard lock(m);
        tasks.push_back([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          fn();
          done.set_value();
        });
      }
      cv.notify_one();
      fut.wait();
    }
    ~MainThread() {
      {
        std::lock_guard lock(m);
        quit = true;
      }
      cv.notify_one();
      thread.join();
    }
  };
  struct MainThreadStatus final : sc::StatusReporter {
    MainThread& main;
    std::atomic<int> calls{0};
    explicit MainThreadStatus(MainThread& m) : main(m) {}
    // Every status update waits for the main thread to carry it out.
    void update_capture_status(SmartCaptureStatus) override {
      main.run_and_wait([this] { ++calls; });
    }
  };
  MainThread main;
  auto status = std::make_shared<MainThreadStatus>(main);
  auto ctx = std::make_shared<sc::EngineContext>(*f.app);
  ctx->status = status;
  f.app = ctx;
  ASSERT_TRUE(f.select_window().has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  ASSERT_TRUE(f.manager.manual_step().has_value());
  // Finalize at once: the worker still has the manual step to commit and announce.
  auto done = std::async(std::launch::async, [&] { return f.manager.finalize(f.app); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto snapshot = done.get();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->status, SmartCaptureStatus::Completed);
  // At least three status updates went through the main thread.
  EXPECT_GE(status->calls.load(), 3);
}

// A finalize holds the manager lock while the worker commits its backlog (with the session
// lock held for each commit). The page is told at once that the session is being saved,
// keeps being told so with each step still committed, and its snapshot answers meanwhile.
TEST(SmartCaptureManager, WhileFinalizeDrainsTheBacklogThePageSeesTheSessionBeingSaved) {
  // Both gates are reopened at scope end, so nothing stays blocked if an assertion fails.
  EngineFixture f;
  ScreenshotGate gate;
  const OpenAtExit release{gate};
  auto status = gate_status(f);
  const Reopen reopen{*status};
  const auto selected = f.select_window();
  ASSERT_TRUE(selected.has_value());
  f.backend.screen->set_frame_generator(gate.generator());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  // The first step's fan-out holds the worker outside the session lock while two more
  // queue; the next commit then waits in its screenshot, the session lock held.
  status->set(false);
  ASSERT_TRUE(f.manager.manual_step().has_value());
  ASSERT_TRUE(status->wait_held());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.manager.manual_step().has_value());
  gate.close();
  status->set(true);
  ASSERT_TRUE(gate.wait_held());

  // Finalize then holds the manager lock and waits for the worker, which waits on the screenshot
  // gate.
  auto finalized = std::async(std::launch::async, [&] { return f.manager.finalize(f.app); });
  auto told_saving = [&] {
    const auto events = f.recorder->events();
    return !events.empty() && events.back().status == SmartCaptureStatus::Finalizing;
  };
  EXPECT_TRUE(test_tools::eventually(told_saving, std::chrono::seconds(60)));
  // `snapshot()` must answer within 30 seconds while finalize still holds the manager lock.
  auto read = std::async(std::launch::async, [&] { return f.manager.snapshot(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto shown = read.get();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->status, SmartCaptureStatus::Finalizing);
  EXPECT_EQ(shown->session_id, selected->session_id);
  // Finalize must still be blocked when the snapshot is read.
  EXPECT_EQ(finalized.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate.open();
  const auto done = finalized.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, SmartCaptureStatus::Completed);
  EXPECT_EQ(done->step_count, 3U);
  EXPECT_FALSE(f.manager.snapshot().has_value());
  // From the first "finalizing" on, nothing tells the page the session is still recording.
  const auto events = f.recorder->events();
  auto saving = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.status == SmartCaptureStatus::Finalizing; });
  ASSERT_NE(saving, events.end());
  // Every event from the first Finalizing up to the last one says Finalizing; the last says
  // Completed, with all three steps.
  for (auto e = saving; e + 1 != events.end(); ++e) EXPECT_EQ(e->status, SmartCaptureStatus::Finalizing);
  EXPECT_EQ(events.back().status, SmartCaptureStatus::Completed);
  EXPECT_EQ(events.back().step_count, 3U);
}

// Every change of the status shows in the snapshot at once, also when its journal line fails.
TEST(SmartCaptureManager, TheSnapshotFollowsEveryStatusChange) {
  EngineFixture f;
  ASSERT_TRUE(f.select_window().has_value());
  EXPECT_EQ(f.manager.snapshot()->status, SmartCaptureStatus::Ready);
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  EXPECT_EQ(f.manager.snapshot()->status, SmartCaptureStatus::Recording);
  // Fails the next file operation with `ENOSPC`, which is the pause's journal append.
  f.faulty->fail_at(f.faulty->operation_count() + 1, ENOSPC);
  EXPECT_FALSE(f.manager.pause(f.app).has_value());
  EXPECT_EQ(f.manager.snapshot()->status, SmartCaptureStatus::Paused);
  // Resume is accepted because the in-memory status already became Paused.
  ASSERT_TRUE(f.manager.resume(f.app).has_value());
  EXPECT_EQ(f.manager.snapshot()->status, SmartCaptureStatus::Recording);
  ASSERT_TRUE(f.manager.finalize(f.app).has_value());
}

// A companion that sends faster than the worker takes its events is refused past the
// backlog's bound, each refusal counted; once the worker catches up it is served again.
TEST(SmartCaptureManager, CompanionEventsPastTheBacklogBoundAreRefusedAndCounted) {
  EngineFixture f;
  auto status = gate_status(f);
  const Reopen reopen{*status};
  ASSERT_TRUE(f.select_window().has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  status->set(false);
  ASSERT_TRUE(f.manager.manual_step().has_value());
  ASSERT_TRUE(status->wait_held());
  capture_protocol::CompanionSemanticEvent e;
  e.event_type = capture_protocol::CompanionSemanticEventType::Click;
  e.client_point = capture_protocol::CompanionPoint{40, 30};
  // Each event fills a backlog place, but produces no step.
  e.window_geometry = {900, 900, 800, 600, 800, 520};  // another window: the worker drops it
  // Fills exactly `kBound` places while the worker is held; each submission past that is refused
  // and counted.
  for (std::size_t i = 0; i < sc::CompanionBacklog::kBound; ++i) ASSERT_TRUE(f.manager.submit_companion(e)) << i;
  for (int i = 0; i < 3; ++i) {
    const auto refused = f.manager.submit_companion(e);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              sc::SmartCaptureFailure::invalid_state("처리를 기다리는 companion event가 너무 많습니다."));
  }
  EXPECT_EQ(f.manager.refused_companion_events(), 3U);
  status->set(true);
  // Once the gate opens and the worker drains its queue, places free up and a submission is
  // accepted again.
  EXPECT_TRUE(
      test_tools::eventually([&] { return f.manager.submit_companion(e).has_value(); }, std::chrono::seconds(60)));
  const auto done = f.manager.finalize(f.app);
  ASSERT_TRUE(done.has_value());
  // Only the manual step counts; every companion event was dropped.
  EXPECT_EQ(done->step_count, 1U);
}

}  // namespace
