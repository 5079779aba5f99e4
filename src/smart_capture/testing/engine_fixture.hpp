/*
 * Builds a smart-capture engine for tests. It runs over a scripted backend, a fault-injecting
 * wrapper around a real file system rooted in a temporary directory, a recorder of status and page
 * events, and a virtual clock. The fixture's constructor wires all of these into one app handle. A
 * test then queues a window pick, calls select through the manager and waits on the recorder for
 * snapshots. The recorder is written from engine threads, so every access goes through its one
 * mutex, and each snapshot wakes its waiters.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_macos/fake_backend.hpp"
#include "platform/faulty_file_system.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/manager.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib::smart_capture::testing {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Time that only moves when the engine sleeps or the test says so.
class VirtualClock final : public EngineClock {
 public:
  // Ticks are nanoseconds since the steady clock's epoch, starting at 1000 s.
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_.load()));
  }
  // A sleep returns at once and only advances time, so the engine's timed waits pass without real
  // delay.
  void sleep_for(std::chrono::steady_clock::duration d) override {
    ticks_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> ticks_{1'000'000'000'000};
};

// Records what the menu bar and the page were told.
class Recorder final : public StatusReporter, public PageEvents {
 public:
  void update_capture_status(SmartCaptureStatus status) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  void smart_capture_updated(const SmartCaptureSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    events_.push_back(snapshot);
    changed_.notify_all();
  }
  std::vector<SmartCaptureStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<SmartCaptureSnapshot> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (generously) for an event whose snapshot has `steps` steps.
  bool wait_for_steps(std::uint64_t steps) {
    // Only the latest snapshot is checked. The call returns false after 30 real seconds.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return !events_.empty() && events_.back().step_count >= steps; });
  }
  // What the page was last told, for a failure's message.
  std::string last_told() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return "no snapshot";
    const auto& last = events_.back();
    std::string text = std::string(to_string(last.status)) + ", " + std::to_string(last.step_count) + " steps";
    if (last.last_error) text += ", " + std::string(last.last_error->code) + ": " + last.last_error->message;
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SmartCaptureStatus> statuses_;
  std::vector<SmartCaptureSnapshot> events_;
};

// The same window id and owner pid appear in the listed content and in the queued pick, so the
// pick matches the listed window.
inline constexpr std::uint32_t kWindowId = 7;
inline constexpr std::int32_t kOwnerPid = 42;
inline const capture_macos::Rect kWindowFrame{100, 100, 800, 600};

// An engine on the scripted backend, writing into a private temporary directory.
struct EngineFixture {
  // `frame`: the window's place and size, which its screenshots have.
  explicit EngineFixture(capture_macos::Rect frame = kWindowFrame) : window_frame(frame) {
    // The content lists one window and one 1920 by 1200 display.
    capture_macos::ShareableContent content;
    content.windows.push_back({kWindowId, window_frame, kOwnerPid});
    content.displays.push_back({1, {0, 0, 1920, 1200}, 1920, 1200});
    backend.screen->set_content(content);
    faulty = std::make_shared<platform::fake::FaultyFileSystem>(real);
    auto ctx = std::make_shared<EngineContext>();
    ctx->backends = backend.backends();
    // This shared pointer shares ownership of the faulty wrapper but is typed as the base file
    // system. The engine therefore writes through the same object that tests use to inject faults.
    ctx->files = std::shared_ptr<platform::FileSystem>(faulty, faulty.get());
    // Always answers with the temporary root.
    ctx->app_data_dir = [dir = root]() -> base::Result<std::filesystem::path, std::string> { return dir; };
    ctx->app_identifier = "app.velotra.desktop";
    // One recorder serves as both the status reporter and the page sink.
    ctx->status = recorder;
    ctx->events = recorder;
    ctx->clock = clock;
    app = ctx;
  }

  void queue_window_pick() {
    backend.screen->queue_picker_outcome(capture_macos::fake::picked_window(kWindowId, kOwnerPid, window_frame));
  }

  // The pick must be queued before select, which consumes it.
  Fallible<SmartCaptureSnapshot> select_window() {
    queue_window_pick();
    return manager.select(app, CaptureTarget::Window);
  }

  std::filesystem::path captures() const { return root / "captures"; }

  // Declaration order matters. The home directory is built before root reads its path, and every
  // member the constructor body uses exists before the body runs. The manager is declared last, so
  // it is destroyed first, before the handle and backends it uses.
  capture_macos::Rect window_frame;
  test_tools::TempDir home{"velotra-engine"};
  std::filesystem::path root = home.path();
  platform::LinuxFileSystem real;
  std::shared_ptr<platform::fake::FaultyFileSystem> faulty;
  capture_macos::fake::FakeBackends backend;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  AppHandle app;
  SmartCaptureManager manager;
};

}  // namespace velotra_desktop_lib::smart_capture::testing
