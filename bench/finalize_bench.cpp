// The page's commands while a finalize drains the worker's backlog, through the whole app on
// the shell's fake backend (its real dispatcher and command pool) and the scripted capture
// backend, on the real clock: each round queues manual steps back to back (each commit keeps
// the 600 ms spacing and the settling, so they queue), finalizes, and while the finalize is
// unanswered sends the page's refresh every 50 ms (capture_support, smart_capture_snapshot,
// device_capture_snapshot, recoverable_sessions) with companion_snapshot, beside engine
// commands that wait behind the finalize. Each command is timed from send to answer; the
// same refresh timed while the recording runs idle is the baseline of the round.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_scratch.hpp"
#include "capture_macos/fake_backend.hpp"
#include "lib/run.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "ratio.hpp"
#include "shell/fake_backend.hpp"
#include "test_tools/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace velotra_desktop_lib;

constexpr int kRounds = 3;
constexpr int kStepsPerRound = 12;
constexpr auto kRefreshEvery = std::chrono::milliseconds(50);
const char* const kRefresh[] = {"capture_support", "smart_capture_snapshot", "device_capture_snapshot",
                                "recoverable_sessions", "companion_snapshot"};

using bench::ms;
using bench::percentile;

struct Latencies {
  std::vector<double> snapshot;  // smart_capture_snapshot
  std::vector<double> others;    // the commands that need no engine lock
};

// One page refresh, its commands sent at once as the page does, each timed to its answer.
void refresh(shell::fake::FakeBackend& shell, Latencies& out) {
  const auto sent = Clock::now();
  std::vector<std::future<shell::fake::Answer>> answers;
  for (const char* name : kRefresh) answers.push_back(shell.invoke(name, "{}"));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i].get().ok) std::abort();
    (std::string_view(kRefresh[i]) == "smart_capture_snapshot" ? out.snapshot : out.others)
        .push_back(ms(Clock::now() - sent));
  }
}

}  // namespace

int main() {
  const test_tools::TempDir scratch{"velotra-bench"};
  bench::keep_the_app_in(scratch.path());

  auto shell_backend = std::make_shared<shell::fake::FakeBackend>();
  shell_backend->launch_urls = {"velotra://launch"};
  capture_macos::fake::FakeBackends capture;
  RunOptions options;
  options.shell_backend = shell_backend;
  options.capture_backends = capture.backends();
  options.opener = std::make_shared<testing::RecordingOpener>();
  options.secrets = std::make_shared<platform::fake::MemorySecretStore>();
  options.companion_server = companion::ServerOptions{.listen = false};
  auto exit_code = std::async(std::launch::async, [options] { return run_with(options); });
  shell_backend->wait_ready();
  auto invoke = [&](const char* name, const char* args = "{}") { return shell_backend->invoke(name, args).get(); };

  capture_macos::ShareableContent content;
  content.windows.push_back({7, {0, 0, 800, 600}, 42});
  capture.screen->set_content(content);

  Latencies idle_all;
  Latencies draining_all;
  std::vector<double> ratios;
  double longest_finalize = 0;
  for (int r = 0; r < kRounds; ++r) {
    capture.screen->queue_picker_outcome(capture_macos::fake::picked_window(7, 42, {0, 0, 800, 600}));
    if (!invoke("select_smart_capture_target", R"({"target":"window"})").ok || !invoke("start_smart_capture").ok) {
      std::fprintf(stderr, "the recording did not start\n");
      return 1;
    }
    Latencies idle;
    for (int i = 0; i < 20; ++i) {
      refresh(*shell_backend, idle);
      std::this_thread::sleep_for(kRefreshEvery);
    }
    for (int i = 0; i < kStepsPerRound; ++i) {
      if (!invoke("create_manual_step").ok) std::abort();
    }
    const auto began = Clock::now();
    auto finalized = shell_backend->invoke("finalize_smart_capture", "{}");
    // What a page whose buttons are pressed again meanwhile sends: each waits behind the finalize.
    std::vector<std::future<shell::fake::Answer>> behind;
    for (const char* name :
         {"pause_smart_capture", "create_manual_step", "resume_smart_capture", "pause_smart_capture"})
      behind.push_back(shell_backend->invoke(name, "{}"));
    Latencies draining;
    while (finalized.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      refresh(*shell_backend, draining);
      std::this_thread::sleep_for(kRefreshEvery);
    }
    const auto done = finalized.get();
    if (!done.ok || done.json.find("\"stepCount\":" + std::to_string(kStepsPerRound)) == std::string::npos) {
      std::fprintf(stderr, "the finalize did not keep every step: %s\n", done.json.c_str());
      return 1;
    }
    const double finalize_ms = ms(Clock::now() - began);
    longest_finalize = std::max(longest_finalize, finalize_ms);
    for (auto& b : behind) (void)b.get();
    std::vector<double> idle_both = idle.others;
    idle_both.insert(idle_both.end(), idle.snapshot.begin(), idle.snapshot.end());
    std::vector<double> draining_both = draining.others;
    draining_both.insert(draining_both.end(), draining.snapshot.begin(), draining.snapshot.end());
    ratios.push_back(percentile(draining_both, 0.5) / std::max(percentile(idle_both, 0.5), 1e-3));
    std::printf(
        "round %d: finalize %.0f ms; during it smart_capture_snapshot p50 %.2f ms max %.2f ms, other commands p50 "
        "%.2f ms max %.2f ms (%zu refreshes); idle p50 %.2f ms; ratio %.2f\n",
        r + 1, finalize_ms, percentile(draining.snapshot, 0.5), percentile(draining.snapshot, 1.0),
        percentile(draining.others, 0.5), percentile(draining.others, 1.0), draining.snapshot.size(),
        percentile(idle_both, 0.5), ratios.back());
    for (auto* side : {&idle, &draining}) {
      auto& all = side == &idle ? idle_all : draining_all;
      all.snapshot.insert(all.snapshot.end(), side->snapshot.begin(), side->snapshot.end());
      all.others.insert(all.others.end(), side->others.begin(), side->others.end());
    }
  }
  shell_backend->terminate();
  (void)exit_code.get();

  std::printf(
      "while a finalize of %d queued steps drains (longest %.0f ms): smart_capture_snapshot p50 %.2f ms, max %.2f ms; "
      "commands needing no engine lock p50 %.2f ms, max %.2f ms (target under 100 ms)\n",
      kStepsPerRound, longest_finalize, percentile(draining_all.snapshot, 0.5), percentile(draining_all.snapshot, 1.0),
      percentile(draining_all.others, 0.5), percentile(draining_all.others, 1.0));
  bench::print_ratio("page refresh latency while a finalize drains", "page refresh latency while recording",
                     bench::median(ratios), ratios.size());
  return 0;
}
