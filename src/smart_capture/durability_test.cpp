// What a session leaves on disk when the process dies or the disk fills at any file
// operation: recovery must read it, and a sound session must be keepable.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

#include "json/reader.hpp"
#include "smart_capture/recovery.hpp"
#include "smart_capture/testing/engine_fixture.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace fs = std::filesystem;
using sc::SmartCaptureStatus;
using sc::testing::EngineFixture;

namespace {

// Select, start, one manual step, finalize.
bool scripted_session(EngineFixture& f) {
  if (!f.select_window()) return false;
  if (!f.manager.start(f.app)) return false;
  if (!f.manager.manual_step()) return false;
  if (!f.recorder->wait_for_steps(1)) return false;
  return f.manager.finalize(f.app).has_value();
}

TEST(Durability, WriteOrderOfAFinalizedSession) {
  EngineFixture f;
  ASSERT_TRUE(scripted_session(f));
  const auto lines = f.faulty->trace_lines();
  auto index_of = [&](const std::string& prefix, const std::string& suffix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix) && lines[i].ends_with(suffix)) return static_cast<long>(i);
    }
    return -1L;
  };
  for (const std::string name : {"manifest-v1.json", "asset-native-0000.png", "asset-native-0001.png"}) {
    SCOPED_TRACE(name);
    const long sync_tmp = index_of("sync ", name + ".tmp");
    const long rename = index_of("rename ", name);
    ASSERT_GE(sync_tmp, 0);
    ASSERT_GT(rename, sync_tmp);  // the content is on disk before its name moves
    bool dir_synced_after = false;
    for (std::size_t i = static_cast<std::size_t>(rename) + 1; i < lines.size() && !dir_synced_after; ++i) {
      dir_synced_after = lines[i].starts_with("sync ") && !lines[i].ends_with(".tmp") && !lines[i].ends_with(".jsonl");
    }
    EXPECT_TRUE(dir_synced_after);
  }
}

TEST(Durability, DiskFullForRealGivesTheDiskFullFailure) {
  platform::LinuxFileSystem real;
  auto appended = sc::append_journal(real, "/dev/full", sc::StateChanged{SmartCaptureStatus::Ready});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().code, "disk_full");
  EXPECT_EQ(appended.error().recovery, "free_space");
  EXPECT_EQ(appended.error().message, "No space left on device (os error 28)");
}

// A small window: its screenshots' pixels are no part of what a fault leaves, and each point
// makes them again.
const capture_macos::Rect kSmallWindow{100, 100, 160, 120};

TEST(Durability, DiskFullAtEveryOperationOfASelection) {
  std::uint64_t total = 0;
  {
    EngineFixture f(kSmallWindow);
    ASSERT_TRUE(f.select_window().has_value());
    total = f.faulty->operation_count();
  }
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    EngineFixture f(kSmallWindow);
    // What this process wrote, it reads back from the kernel's cache, flushed or not.
    f.faulty->skip_disk_flushes();
    f.faulty->fail_at(k, ENOSPC);
    auto selected = f.select_window();
    if (!selected) {
      EXPECT_EQ(selected.error().code, "disk_full");
      EXPECT_EQ(selected.error().recovery, "free_space");
    }
    // Whatever happened, no journal holds a half line and the listing still reads.
    auto listed = sc::recoverable_sessions(*f.app);
    ASSERT_TRUE(listed.has_value());
    for (const auto& entry : fs::directory_iterator(f.captures())) {
      const std::string journal = sc::testing::read_text(entry.path() / "journal.jsonl");
      EXPECT_TRUE(journal.empty() || journal.ends_with("\n"));
    }
  }
}

// The cores this process may run on: the children of the crash test run that many at once.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// What a crash at one operation left: a recovery listing that reads, and each session either
// finished with a whole manifest, too young to keep, or keepable.
void expect_recoverable(EngineFixture& f) {
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  if (!fs::exists(f.captures())) return;  // died before the first directory
  for (const auto& entry : fs::directory_iterator(f.captures())) {
    const std::string id = entry.path().filename().string();
    const auto inspection = sc::inspect_recoverable_session(*f.app->files, entry.path(), id);
    const bool has_asset = std::any_of(inspection.records.begin(), inspection.records.end(),
                                       [](const auto& r) { return std::holds_alternative<sc::AssetCommitted>(r); });
    if (inspection.summary.status == SmartCaptureStatus::Completed) {
      // Finished: its manifest is whole.
      const std::string manifest = sc::testing::read_text(entry.path() / "manifest-v1.json");
      EXPECT_TRUE(json::parse(manifest).has_value());
      continue;
    }
    if (!has_asset) continue;  // died before the first asset was recorded: nothing to keep
    EXPECT_FALSE(inspection.summary.corrupt);
    auto kept = sc::preserve_recovered_capture(*f.app, id, std::nullopt);
    EXPECT_TRUE(kept.has_value()) << (kept ? "" : kept.error().message);
  }
}

TEST(Durability, CrashAtEveryOperationLeavesARecoverableSession) {
  std::uint64_t total = 0;
  {
    EngineFixture f(kSmallWindow);
    ASSERT_TRUE(scripted_session(f));
    total = f.faulty->operation_count();
  }
  ASSERT_GT(total, 10u);
  // Every crash point in a child of its own, each on its own fixture, as many at once as
  // there are cores to run them: the points do not depend on each other.
  struct Point {
    std::uint64_t k;
    std::unique_ptr<EngineFixture> fixture;
    pid_t child;
  };
  std::deque<Point> running;
  const std::size_t at_once = std::max<std::size_t>(2, usable_cores());
  const auto settle = [&](Point& point) {
    SCOPED_TRACE(point.k);
    int status = 0;
    ASSERT_EQ(waitpid(point.child, &status, 0), point.child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::fake::kCrashExitCode);
    expect_recoverable(*point.fixture);
  };
  for (std::uint64_t k = 1; k <= total; ++k) {
    auto f = std::make_unique<EngineFixture>(kSmallWindow);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What a dead process wrote stays in the kernel's cache, flushed or not: this proves
      // what a crash of the process leaves, and the flushes' waits would only slow it.
      f->faulty->skip_disk_flushes();
      f->faulty->crash_at(k);
      _exit(scripted_session(*f) ? 0 : 1);
    }
    running.push_back({k, std::move(f), child});
    if (running.size() >= at_once) {
      settle(running.front());
      running.pop_front();
    }
  }
  for (; !running.empty(); running.pop_front()) settle(running.front());
}

}  // namespace
