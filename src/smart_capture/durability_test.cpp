// What a session leaves on disk when the process dies or the disk fills at any file
// operation: recovery must read it, and a sound session must be keepable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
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

TEST(Durability, DiskFullAtEveryOperationOfASelection) {
  std::uint64_t total = 0;
  {
    EngineFixture f;
    ASSERT_TRUE(f.select_window().has_value());
    total = f.faulty->operation_count();
  }
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    EngineFixture f;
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

TEST(Durability, CrashAtEveryOperationLeavesARecoverableSession) {
  std::uint64_t total = 0;
  {
    EngineFixture f;
    ASSERT_TRUE(scripted_session(f));
    total = f.faulty->operation_count();
  }
  ASSERT_GT(total, 10u);
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    EngineFixture f;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      f.faulty->crash_at(k);
      _exit(scripted_session(f) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::fake::kCrashExitCode);

    auto listed = sc::recoverable_sessions(*f.app);
    ASSERT_TRUE(listed.has_value());
    if (!fs::exists(f.captures())) continue;  // died before the first directory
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
}

}  // namespace
