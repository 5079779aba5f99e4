// How long a click takes to become a step on disk, on a still application: galculator (GTK 3)
// recorded by the whole engine on the X11 backend, one of its keys clicked once a second, from
// the click to the step's snapshot (sent once its journal line is flushed). The budget is a
// median under 900 ms: at one click a second the recording keeps up. Of it, the specified
// waits are the 250 ms idle gap, up to one 50 ms receive time-out, the settling (three 100 ms
// pauses) and what is left of the 600 ms spacing; the rest is the commit's own work. Run on a
// display with an accessibility bus, e.g.
//   testing/with-display build/main/bench/bench_step_latency [--rounds=N]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/x11_backend.hpp"
#include "platform/file_system.hpp"
#include "programs.hpp"
#include "ratio.hpp"
#include "smart_capture/host.hpp"
#include "smart_capture/manager.hpp"
#include "test_tools/temp_dir.hpp"

extern char** environ;

namespace {

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kBudgetMs = 900;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_step_latency: %s\n", why.c_str());
  std::exit(1);
}

// An application that must start for the measurement to mean anything.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = bench::spawn(args);
  if (pid < 0) fail("cannot start " + args[0]);
  return pid;
}

using bench::run;

std::string whole(double v) { return std::to_string(static_cast<int>(v)); }

// When each step's snapshot came.
class StepClock final : public sc::StatusReporter, public sc::PageEvents {
 public:
  void update_capture_status(sc::SmartCaptureStatus) override {}
  void smart_capture_updated(const sc::SmartCaptureSnapshot& snapshot) override {
    const std::lock_guard lock(mutex_);
    while (at_.size() < snapshot.step_count) at_.push_back(Clock::now());
    changed_.notify_all();
  }
  std::optional<Clock::time_point> wait_step(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return at_.size() >= n; })) return std::nullopt;
    return at_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> at_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds_flag(argc, argv, 15);
  if (argc > 1) fail(std::string("unknown argument ") + argv[1]);
  auto backend = cm::x11::X11Backends::open();
  if (!backend) fail(backend.error());
  if (!backend->permissions->accessibility_trusted(Clock::now() + 5s)) fail("accessibility is off");

  const test_tools::TempDir temp("velotra-bench");
  const auto home = temp.path() / "home";
  std::filesystem::create_directories(home);
  const pid_t calculator =
      spawn({"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(), "galculator"});
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{calculator};

  // Its window, and its "1" key found by the hit test (a walk does not read where elements are).
  std::optional<cm::Rect> window;
  std::optional<cm::Rect> key;
  for (const auto until = Clock::now() + 60s; (!window || !key) && Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    auto content = backend->screen->shareable_content(Clock::now() + 5s);
    if (!content) continue;
    for (const auto& w : content->windows) {
      if (w.owner_pid == calculator && (!window || w.frame.width * w.frame.height > window->width * window->height)) {
        window = w.frame;
      }
    }
    if (!window) continue;
    auto& tree = *backend->accessibility;
    const auto deadline = Clock::now() + 30s;
    const auto system_wide = tree.system_wide_element(deadline);
    for (double y = window->y + 5; y < window->y + window->height && !key; y += 10) {
      for (double x = window->x + 5; x < window->x + window->width && !key; x += 10) {
        const auto e = tree.element_at_position(system_wide, static_cast<float>(x), static_cast<float>(y), deadline);
        if (!e) continue;
        const auto t = cm::semantic_from_element(tree, e, deadline);
        if (t.role == "AXCheckBox" && t.label == "1" && t.bounds) key = t.bounds;
      }
    }
  }
  if (!window || !key) fail("galculator's window or its key 1 did not show");

  auto clock = std::make_shared<StepClock>();
  auto ctx = std::make_shared<sc::EngineContext>();
  ctx->backends = backend->backends();
  ctx->files = std::make_shared<platform::LinuxFileSystem>();
  ctx->app_data_dir = [root = temp.path()]() -> base::Result<std::filesystem::path, std::string> { return root; };
  ctx->app_identifier = "app.velotra.desktop";
  ctx->status = clock;
  ctx->events = clock;
  const sc::AppHandle app = ctx;
  sc::SmartCaptureManager manager;

  auto selecting = std::async(std::launch::async, [&] { return manager.select(app, sc::CaptureTarget::Window); });
  std::this_thread::sleep_for(1s);  // the picker's grab
  if (!run({"xdotool", "mousemove", "--sync", whole(window->x + window->width / 2), whole(window->y + 10)}) ||
      !run({"xdotool", "click", "1"})) {
    fail("xdotool");
  }
  if (selecting.wait_for(30s) != std::future_status::ready || !selecting.get()) fail("no window picked");
  if (!manager.start(app)) fail("cannot start recording");
  if (!run({"xdotool", "mousemove", "--sync", whole(key->x + key->width / 2), whole(key->y + key->height / 2)})) {
    fail("xdotool");
  }

  std::vector<double> ms;
  auto next = Clock::now() + 1s;
  for (int i = 1; i <= rounds; ++i) {
    std::this_thread::sleep_until(next);
    next += 1s;
    const auto clicked = Clock::now();
    if (!run({"xdotool", "click", "1"})) fail("xdotool");
    const auto stepped = clock->wait_step(static_cast<std::size_t>(i));
    if (!stepped) fail("a click gave no step");
    ms.push_back(std::chrono::duration<double, std::milli>(*stepped - clicked).count());
  }
  (void)manager.finalize(app);

  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("click to step on disk, %zu clicks a second apart: median %.0f ms, fastest %.0f ms, slowest %.0f ms\n",
              ms.size(), median, ms.front(), ms.back());
  std::printf("budget: median under %.0f ms: %s\n", kBudgetMs, median < kBudgetMs ? "met" : "MISSED");
  bench::print_ratio("click to step on disk", "900 ms budget", median / kBudgetMs, ms.size(), "clicks");
  return 0;
}
