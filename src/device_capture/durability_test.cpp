// What a device session leaves on disk when a file operation fails or the process dies at it:
// the session goes on soundly after a failure, and recovery can always read what is left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "device_capture/testing/device_fixture.hpp"
#include "json/reader.hpp"
#include "smart_capture/recovery.hpp"

namespace velotra_desktop_lib::device_capture {
namespace {

namespace sc = smart_capture;
namespace fs = std::filesystem;
using test_tools::slurp;
using testing::DeviceFixture;

std::string manifest_text(const capture_protocol::NativeCaptureManifestV1& manifest) {
  json::StringSink sink;
  EXPECT_TRUE(manifest.serialize(sink).has_value());
  return sink.text + "\n";
}

sc::Inspection inspect(DeviceFixture& f, const fs::path& dir) {
  return sc::inspect_recoverable_session(f.real, dir, dir.filename().string());
}

bool has_asset(const sc::Inspection& inspection) {
  return std::any_of(inspection.records.begin(), inspection.records.end(),
                     [](const auto& r) { return std::holds_alternative<sc::AssetCommitted>(r); });
}

// The statuses a journal records, in order.
std::vector<SmartCaptureStatus> journaled_statuses(const sc::Inspection& inspection) {
  std::vector<SmartCaptureStatus> out;
  for (const auto& record : inspection.records) {
    if (const auto* changed = std::get_if<sc::StateChanged>(&record)) out.push_back(changed->status);
  }
  return out;
}

// Select, start, two steps, pause, resume, finalize.
bool whole_session(DeviceFixture& f) {
  return f.select() && f.start() && f.step() && f.step() && f.pause() && f.resume() && f.finalize();
}

std::uint64_t operations_of_a_whole_session() {
  DeviceFixture f;
  EXPECT_TRUE(whole_session(f));
  return f.faulty->operation_count();
}

TEST(DeviceDurability, EveryRenamedFileReachesTheDiskBeforeTheJournalNamesIt) {
  DeviceFixture f;
  ASSERT_TRUE(whole_session(f));
  const auto lines = f.faulty->trace_lines();
  int renames = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("rename ")) continue;
    ++renames;
    SCOPED_TRACE(lines[i]);
    const fs::path target = lines[i].substr(lines[i].find(" -> ") + 4);
    const std::string directory_sync = "sync " + target.parent_path().string();
    std::size_t synced = lines.size();
    std::size_t journaled = lines.size();
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (synced == lines.size() && lines[j] == directory_sync) synced = j;
      if (journaled == lines.size() && lines[j].find("journal.jsonl") != std::string::npos) journaled = j;
    }
    EXPECT_LT(synced, journaled);
  }
  EXPECT_EQ(renames, 4);  // three pictures and the manifest
}

// Each file operation of a whole session fails once, as a full disk or a failing one; the
// command that met it answers the failure, and trying it again finishes a sound session.
TEST(DeviceDurability, EveryFileOperationFailedInTurn) {
  const std::uint64_t total = operations_of_a_whole_session();
  ASSERT_GT(total, 40U);
  const struct Case {
    int errnum;
    SmartCaptureFailure failure;
  } cases[] = {
      {ENOSPC, {"disk_full", "No space left on device (os error 28)", "free_space"}},
      {EIO, {"file_write_failed", "Input/output error (os error 5)", "retry"}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(::testing::Message() << c.failure.code << " at operation " << k);
      DeviceFixture f;
      f.faulty->fail_at(k, c.errnum);
      int failures = 0;
      // Whatever failed, every journal is whole lines, and a directory with an asset recovers.
      auto check_failure = [&](const Fallible<SmartCaptureSnapshot>& answer) {
        ++failures;
        EXPECT_EQ(answer.error(), c.failure);
        for (const auto& dir : f.sessions()) {
          const std::string journal = slurp(dir / "journal.jsonl");
          EXPECT_TRUE(journal.empty() || journal.ends_with("\n"));
          const auto inspection = inspect(f, dir);
          if (has_asset(inspection)) {
            EXPECT_FALSE(inspection.summary.corrupt);
          }
        }
      };

      auto selected = f.select();
      if (!selected) {
        check_failure(selected);
        EXPECT_FALSE(f.snapshot().has_value());
        EXPECT_TRUE(f.recorder->events().empty());
        selected = f.select();
        ASSERT_TRUE(selected.has_value());
      }
      // A failed step leaves the session, its journal and the menu bar as they were, so it can
      // simply be given again. A failed status change keeps its new status, told to nobody,
      // with the journal as it was.
      using Command = Fallible<SmartCaptureSnapshot> (DeviceFixture::*)();
      const struct Step {
        Command command;
        std::optional<SmartCaptureStatus> to;
      } steps[] = {{&DeviceFixture::start, SmartCaptureStatus::Recording},
                   {&DeviceFixture::step, std::nullopt},
                   {&DeviceFixture::step, std::nullopt},
                   {&DeviceFixture::pause, SmartCaptureStatus::Paused},
                   {&DeviceFixture::resume, SmartCaptureStatus::Recording}};
      for (const Step& step : steps) {
        const auto before = f.snapshot();
        const auto told = f.recorder->statuses();
        const std::string journal = slurp(selected->directory + "/journal.jsonl");
        auto answer = (f.*step.command)();
        if (answer) continue;
        check_failure(answer);
        auto expected = before;
        if (step.to) expected->status = *step.to;
        EXPECT_EQ(f.snapshot(), expected);
        EXPECT_EQ(slurp(selected->directory + "/journal.jsonl"), journal);
        EXPECT_EQ(f.recorder->statuses(), told);
        if (!step.to) {
          ASSERT_TRUE((f.*step.command)().has_value());
        }
      }
      const auto before = f.snapshot();
      const std::string journal = slurp(selected->directory + "/journal.jsonl");
      auto done = f.finalize();
      if (!done) {
        check_failure(done);
        // Back where it began, with no manifest and no line of its own in the journal (only
        // "completed" may follow "finalizing"): it can be finalized again, and the menu bar
        // still shows what the session is.
        EXPECT_EQ(f.snapshot(), before);
        EXPECT_EQ(slurp(selected->directory + "/journal.jsonl"), journal);
        EXPECT_FALSE(fs::exists(fs::path(selected->directory) / "manifest-v1.json"));
        EXPECT_EQ(f.recorder->statuses().back(), before->status);
        done = f.finalize();
        ASSERT_TRUE(done.has_value());
      }
      EXPECT_LE(failures, 1);

      const auto inspection = inspect(f, selected->directory);
      EXPECT_EQ(inspection.summary.status, SmartCaptureStatus::Completed);
      EXPECT_FALSE(inspection.summary.corrupt);
      EXPECT_EQ(inspection.summary.asset_count, 3U);
      EXPECT_EQ(inspection.summary.step_count, 2U);
      ASSERT_TRUE(inspection.manifest.has_value());
      EXPECT_EQ(slurp(fs::path(selected->directory) / "manifest-v1.json"), manifest_text(*inspection.manifest));
    }
  }
}

// The process dies at each file operation in turn; recovery can keep whatever it left.
TEST(DeviceDurability, ADeathAtEveryFileOperationLeavesARecoverableSession) {
  const std::uint64_t total = operations_of_a_whole_session();
  for (std::uint64_t k = 1; k <= total; ++k) {
    SCOPED_TRACE(k);
    DeviceFixture f;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(30);
      f.faulty->crash_at(k);
      _exit(whole_session(f) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), platform::fake::kCrashExitCode);

    const auto sessions = f.sessions();
    EXPECT_LE(sessions.size(), 1U);
    for (const auto& dir : sessions) {
      const auto inspection = inspect(f, dir);
      if (!has_asset(inspection)) continue;  // died before the initial scene was recorded
      EXPECT_FALSE(inspection.summary.corrupt);
      ASSERT_TRUE(inspection.manifest.has_value());
      if (inspection.summary.status == SmartCaptureStatus::Completed) {
        EXPECT_EQ(slurp(dir / "manifest-v1.json"), manifest_text(*inspection.manifest));
        continue;
      }
      auto kept = sc::preserve_recovered_capture(f.engine, dir.filename().string(), std::nullopt);
      ASSERT_TRUE(kept.has_value()) << kept.error().message;
      EXPECT_EQ(slurp(dir / "manifest-v1.json"), manifest_text(*inspection.manifest));
    }
  }
}

// The step line fails and so does the cut of the journal that takes its asset back: the
// journal then ends with an asset no step pairs, and the next step finishes the takeback
// before it captures.
TEST(DeviceDurability, ATakebackThatCannotFinishIsFinishedByTheNextStep) {
  auto ready_to_step = [](DeviceFixture& f) {
    auto selected = f.select();
    EXPECT_TRUE(selected && f.start());
    return fs::path(selected->directory);
  };
  // Where the step line is written, and where the takeback cuts the journal after it fails.
  std::uint64_t step_line = 0;
  std::uint64_t cut = 0;
  {
    DeviceFixture f;
    (void)ready_to_step(f);
    const std::uint64_t from = f.faulty->operation_count();
    ASSERT_TRUE(f.step().has_value());
    const auto trace = f.faulty->trace();
    int journal_writes = 0;
    for (std::size_t i = from; i < trace.size() && step_line == 0; ++i) {
      if (trace[i].op == platform::fake::Operation::write && trace[i].path.filename() == "journal.jsonl" &&
          ++journal_writes == 2) {
        step_line = trace[i].number;
      }
    }
    ASSERT_NE(step_line, 0U);
  }
  {
    DeviceFixture f;
    const fs::path dir = ready_to_step(f);
    f.faulty->fail_at(step_line, EIO);
    ASSERT_FALSE(f.step().has_value());
    // Taken back whole: no line names the asset, and its picture is gone with it.
    EXPECT_FALSE(fs::exists(dir / "assets" / "asset-native-0001.png"));
    const auto trace = f.faulty->trace();
    // The append's own cut comes first; the takeback's is the last one.
    for (const auto& call : trace) {
      if (call.op == platform::fake::Operation::truncate) cut = call.number;
    }
    ASSERT_GT(cut, step_line);
  }

  DeviceFixture f;
  const fs::path dir = ready_to_step(f);
  const std::string journal = slurp(dir / "journal.jsonl");
  f.faulty->fail_at(step_line, EIO);
  f.faulty->fail_at(cut, EIO);
  ASSERT_FALSE(f.step().has_value());
  EXPECT_EQ(f.snapshot()->asset_count, 1U);
  auto left = inspect(f, dir);
  EXPECT_FALSE(left.summary.corrupt);
  EXPECT_EQ(left.summary.asset_count, 2U);  // the asset line that could not be cut

  auto stepped = f.step();
  ASSERT_TRUE(stepped.has_value());
  EXPECT_EQ(stepped->asset_count, 2U);
  EXPECT_EQ(stepped->step_count, 1U);
  ASSERT_TRUE(f.step().has_value());
  const auto after = inspect(f, dir);
  EXPECT_FALSE(after.summary.corrupt);
  EXPECT_EQ(after.summary.asset_count, 3U);
  EXPECT_EQ(after.summary.step_count, 2U);
  EXPECT_TRUE(slurp(dir / "journal.jsonl").starts_with(journal));

  // A status change in between finishes the takeback first: cut later, its own line would go.
  DeviceFixture g;
  const fs::path other = ready_to_step(g);
  g.faulty->fail_at(step_line, EIO);
  g.faulty->fail_at(cut, EIO);
  ASSERT_FALSE(g.step().has_value());
  ASSERT_TRUE(g.pause().has_value());
  ASSERT_TRUE(g.resume().has_value());
  ASSERT_TRUE(g.step().has_value());
  const auto paused = inspect(g, other);
  EXPECT_FALSE(paused.summary.corrupt);
  EXPECT_EQ(paused.summary.asset_count, 2U);
  EXPECT_EQ(paused.summary.step_count, 1U);
  EXPECT_EQ(journaled_statuses(paused),
            (std::vector<SmartCaptureStatus>{SmartCaptureStatus::Ready, SmartCaptureStatus::Recording,
                                             SmartCaptureStatus::Paused, SmartCaptureStatus::Recording}));
}

// A finalize whose manifest cannot be written (a full disk), and whose cut of its "finalizing"
// line fails too: the journal is valid at every point, recovery reads it, and the next command
// finishes what is left.
TEST(DeviceDurability, AFailedFinalizeTakesItsLineBackOrGoesOnFromIt) {
  using S = SmartCaptureStatus;
  namespace pf = platform::fake;
  // The manifest's first operation, and the cut's truncate and sync after it fails there.
  std::uint64_t manifest = 0;
  std::uint64_t truncate = 0;
  std::uint64_t sync = 0;
  {
    DeviceFixture f;
    ASSERT_TRUE(f.select() && f.start());
    const std::uint64_t from = f.faulty->operation_count();
    ASSERT_TRUE(f.finalize().has_value());
    for (const auto& call : f.faulty->trace()) {
      if (call.number > from && manifest == 0 && call.path.filename() == "manifest-v1.json.tmp") {
        manifest = call.number;
      }
    }
    ASSERT_NE(manifest, 0U);
    DeviceFixture g;
    ASSERT_TRUE(g.select() && g.start());
    g.faulty->fail_at(manifest, ENOSPC);
    ASSERT_FALSE(g.finalize().has_value());
    for (const auto& call : g.faulty->trace()) {
      if (call.number <= manifest || call.path.filename() != "journal.jsonl") continue;
      if (call.op == pf::Operation::truncate && truncate == 0) truncate = call.number;
      if (call.op == pf::Operation::sync && truncate != 0 && sync == 0) sync = call.number;
    }
    ASSERT_NE(truncate, 0U);
    ASSERT_NE(sync, 0U);
  }

  struct Case {
    const char* what;
    std::vector<std::uint64_t> cut_faults;
    std::vector<S> journaled_after_failure;  // the statuses the journal records then
    S recovered;
  };
  const Case cases[] = {
      {"the line is cut back", {}, {S::Ready, S::Recording}, S::Recording},
      {"the cut fails", {truncate}, {S::Ready, S::Recording, S::Finalizing}, S::Finalizing},
      {"the cut's sync fails", {sync}, {S::Ready, S::Recording}, S::Recording},
  };
  using Then = Fallible<SmartCaptureSnapshot> (DeviceFixture::*)();
  for (const auto& c : cases) {
    for (const Then then : {&DeviceFixture::finalize, &DeviceFixture::step, &DeviceFixture::pause}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", then "
                                        << (then == &DeviceFixture::finalize ? "finalize"
                                            : then == &DeviceFixture::step   ? "a step"
                                                                             : "pause"));
      DeviceFixture f;
      auto selected = f.select();
      ASSERT_TRUE(selected && f.start());
      const fs::path dir = selected->directory;
      f.faulty->fail_at(manifest, ENOSPC);
      for (const auto k : c.cut_faults) f.faulty->fail_at(k, EIO);
      auto failed = f.finalize();
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().code, "disk_full");
      EXPECT_EQ(f.snapshot()->status, S::Recording);
      EXPECT_FALSE(fs::exists(dir / "manifest-v1.json"));

      // What recovery reads now, had the app ended here.
      const auto left = inspect(f, dir);
      EXPECT_FALSE(left.summary.corrupt);
      EXPECT_EQ(left.summary.status, c.recovered);
      EXPECT_EQ(journaled_statuses(left), c.journaled_after_failure);

      ASSERT_TRUE((f.*then)().has_value());
      if (then != &DeviceFixture::finalize) {
        ASSERT_TRUE(f.finalize().has_value());
      }
      const auto done = inspect(f, dir);
      EXPECT_FALSE(done.summary.corrupt);
      EXPECT_EQ(done.summary.status, S::Completed);
      std::vector<S> expected = {S::Ready, S::Recording};
      if (then == &DeviceFixture::pause) expected.push_back(S::Paused);
      expected.insert(expected.end(), {S::Finalizing, S::Completed});
      EXPECT_EQ(journaled_statuses(done), expected);
      ASSERT_TRUE(done.manifest.has_value());
      EXPECT_EQ(slurp(dir / "manifest-v1.json"), manifest_text(*done.manifest));
    }
  }
}

}  // namespace
}  // namespace velotra_desktop_lib::device_capture
