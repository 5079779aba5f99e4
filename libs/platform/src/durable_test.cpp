/*
 * Tests the durable-write helpers against a real directory, mostly through FaultyFileSystem, which
 * records each call as a numbered trace and can fail or crash at a chosen call. Trace tests pin
 * the exact order of flushes, closes and renames. Fault loops replay a clean run and fail each of
 * its calls in turn, checking that the target is never left half written. Further tests cover
 * links and FIFOs left at the temporary name, directory creation, size caps and line splitting.
 */
#include "platform/durable.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/system_error.hpp"
#include "platform/faulty_file_system.hpp"
#include "test_tools/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using fake::FaultyFileSystem;
using test_tools::mode_of;
using test_tools::slurp;
using test_tools::spit;
using test_tools::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// disk_ is declared before fs_ because fs_ holds a reference to it and members are built in
// declaration order; dir_ is a fresh directory for each test.
class DurableTest : public ::testing::Test {
 protected:
  // Gives a path in the same string form that the trace lines use.
  std::string at(std::string_view name) const { return (dir_ / name).string(); }

  LinuxFileSystem disk_;
  FaultyFileSystem fs_{disk_};
  TempDir dir_;
};

// A value big enough that the writer hands it to the file in several pieces.
void write_manifest(json::Writer& writer, std::string_view marker) {
  writer.begin_object();
  writer.key("marker");
  writer.string(marker);
  writer.key("steps");
  writer.begin_array();
  // 6000 entries make the text big enough to reach the file in several writes, so a fault can land
  // between two of them.
  for (int i = 0; i < 6000; ++i) writer.string("step with some words in it");
  writer.end_array();
  writer.end_object();
}

// The value is produced straight into the sink; finish() returns the first write error.
Result<void> stream_manifest(json::Sink& out, std::string_view marker) {
  json::Writer writer(out, json::Style::Indented);
  write_manifest(writer, marker);
  return writer.finish();
}

// Builds the same value in memory: the exact bytes that the file must hold after a successful
// write.
std::string large_manifest(std::string_view marker) {
  std::string text;
  json::Writer writer(text, json::Style::Indented);
  write_manifest(writer, marker);
  return text;
}

TEST(TemporarySibling, KeepsTheNameAndAddsTmp) {
  struct Case {
    const char* target;
    const char* temporary;
  };
  // The suffix goes after the whole name, extension included, and a bare relative name stays
  // relative.
  for (const auto& [target, temporary] :
       {Case{"/c/s/manifest-v1.json", "/c/s/manifest-v1.json.tmp"},
        Case{"/c/s/journal.jsonl", "/c/s/journal.jsonl.tmp"},
        Case{"/c/s/assets/asset-native-0003.png", "/c/s/assets/asset-native-0003.png.tmp"},
        Case{"recovered-partial.json", "recovered-partial.json.tmp"}}) {
    EXPECT_EQ(temporary_sibling(target), fs::path(temporary));
  }
}

TEST_F(DurableTest, AtomicWriteFlushesBeforeTheRenameAndTheDirectoryAfterIt) {
  // The old content is longer than the new, so a write in place would leave its tail behind; the
  // test checks that the file is replaced instead.
  spit(dir_ / "manifest-v1.json", "old content that is longer than the new");
  ASSERT_TRUE(atomic_write(fs_, dir_ / "manifest-v1.json", "{}\n"));
  const std::string target = at("manifest-v1.json");
  const std::string temporary = target + ".tmp";
  EXPECT_THAT(fs_.trace_lines(),
              ElementsAre("remove_file " + temporary, "open_create " + temporary, "write " + temporary,
                          "sync " + temporary, "close " + temporary, "rename " + temporary + " -> " + target,
                          "open_directory " + dir_.path().string(), "sync " + dir_.path().string(),
                          "close " + dir_.path().string()));
  EXPECT_EQ(slurp(target), "{}\n");
  // The rename used up the temporary, so nothing is left at that name.
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(DurableTest, AtomicWriteWithoutParentSyncEndsAtTheRename) {
  // With a zero umask, the 0600 checked below can only come from the mode that the create call
  // asks for.
  const test_tools::ZeroUmask umask;
  ASSERT_TRUE(atomic_write(fs_, dir_ / "cloud-outbox.json", "{}", ParentSync::skip));
  const std::string target = at("cloud-outbox.json");
  const std::string temporary = target + ".tmp";
  EXPECT_THAT(fs_.trace_lines(),
              ElementsAre("remove_file " + temporary, "open_create " + temporary, "write " + temporary,
                          "sync " + temporary, "close " + temporary, "rename " + temporary + " -> " + target));
  EXPECT_EQ(mode_of(target), 0600U);
}

// Whatever operation fails, the target holds all of the old content or all of the new,
// the new only once the rename has happened, and the error is the system's text. Only the
// close of the flushed directory may fail without failing the write.
TEST_F(DurableTest, AtomicWriteFaultAtEveryOperationLeavesOldOrNewWhole) {
  const fs::path target = dir_ / "manifest-v1.json";
  const std::string old_text = large_manifest("old");
  const std::string new_text = large_manifest("new");
  auto produce = [](json::Sink& out) { return stream_manifest(out, "new"); };

  spit(target, old_text);
  // A clean run numbers every call; its length sets how many fault positions the loop below tries.
  ASSERT_TRUE(atomic_write_with(fs_, target, produce));
  const std::vector<fake::Call> clean = fs_.trace();
  ASSERT_EQ(slurp(target), new_text);
  // The number of the rename call: a fault at or before it must leave the old content.
  std::uint64_t rename_at = 0;
  for (const auto& call : clean) {
    if (call.op == fake::Operation::rename) rename_at = call.number;
  }

  for (std::uint64_t k = 1; k <= clean.size(); ++k) {
    // ENOSPC and EIO alternate, so the expected text can only match if the injected error itself
    // is reported.
    const int errnum = k % 2 == 0 ? ENOSPC : EIO;
    SCOPED_TRACE(testing::Message() << "fault " << base::system_error_text(errnum) << " at "
                                    << fake::to_string(clean[k - 1]));
    spit(target, old_text);
    fs_.reset();
    fs_.fail_at(k, errnum);
    auto written = atomic_write_with(fs_, target, produce);
    // The last call of a clean run is the close of the flushed directory, the one fault allowed to
    // pass.
    if (k == clean.size()) {
      EXPECT_TRUE(written);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), base::system_error_text(errnum));
    }
    // A fault at the rename itself still leaves the old text, hence <=; any later fault finds the
    // new text already whole.
    EXPECT_EQ(slurp(target), k <= rename_at ? old_text : new_text);
  }
}

// Whatever sits at the temporary name is removed, never opened: a FIFO would block the
// write, a hard link or a symbolic link would carry the new bytes to a file elsewhere.
TEST_F(DurableTest, AtomicWriteNeverWritesThroughWhatSitsAtTheTemporaryName) {
  // A separate directory, so that a link planted at the temporary name points outside dir_.
  const TempDir outside;
  const fs::path precious = outside / "precious";
  const fs::path target = dir_ / "manifest-v1.json";
  const fs::path temporary = temporary_sibling(target);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a leftover of a crash", [&] { spit(temporary, "half a manifest"); }},
      {"a hard link to a file outside", [&] { fs::create_hard_link(precious, temporary); }},
      {"a symbolic link to a file outside", [&] { fs::create_symlink(precious, temporary); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(target, "old");
    spit(precious, "keep me");
    c.plant();
    // The write runs in a child process, which prints any error to its standard error and returns
    // only whether the write succeeded.
    EXPECT_TRUE(test_tools::succeeds_in_child([&] {
      auto written = atomic_write(disk_, target, "new");
      if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
      return written.has_value();
    }));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(precious), "keep me");
    // symlink_status does not follow links, so a link left at the temporary name counts as present
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    // Clears the temporary name before the next case plants its own thing there.
    fs::remove(temporary);
  }
}

TEST_F(DurableTest, CrashBeforeTheRenameKeepsTheOldTarget) {
  const fs::path target = dir_ / "manifest-v1.json";
  spit(target, "old");
  // EXPECT_EXIT runs the block in a child process; the crash at the rename leaves the parent's
  // files as the crash found them.
  EXPECT_EXIT(
      {
        fs_.crash_at(6);  // remove, open, write, sync, close, rename
        (void)atomic_write(fs_, target, "new");
      },
      ::testing::ExitedWithCode(fake::kCrashExitCode), "");
  EXPECT_EQ(slurp(target), "old");
  // The temporary was written, flushed and closed before the crash, so it holds the new bytes in
  // full while the target keeps the old ones.
  EXPECT_EQ(slurp(temporary_sibling(target)), "new");
}

TEST_F(DurableTest, JournalAppendsFlushEachLineAndTheDirectoryAfterTheFirst) {
  const fs::path journal = dir_ / "journal.jsonl";
  const std::string j = journal.string();
  const std::string d = dir_.path().string();
  // The journal does not exist yet, so status finds 0 bytes and the parent directory is flushed
  // after the line.
  ASSERT_TRUE(append_journal_line(fs_, journal, R"({"type":"session-started"})"));
  EXPECT_THAT(fs_.trace_lines(), ElementsAre("open_append " + j, "status " + j, "write " + j, "sync " + j,
                                             "open_directory " + d, "sync " + d, "close " + d, "close " + j));
  fs_.reset();
  // Now the length is non-zero, so the trace ends with the file's close and has no directory
  // flush.
  ASSERT_TRUE(append_journal_line(fs_, journal, R"({"type":"state-changed"})"));
  EXPECT_THAT(fs_.trace_lines(),
              ElementsAre("open_append " + j, "status " + j, "write " + j, "sync " + j, "close " + j));
  EXPECT_EQ(slurp(journal), "{\"type\":\"session-started\"}\n{\"type\":\"state-changed\"}\n");
}

// A failed append leaves the journal exactly as it was: no partial line for the next
// append to land behind. Only a failed close, after the line is on disk, reports success.
TEST_F(DurableTest, JournalFaultAtEveryOperationLeavesNoPartialLine) {
  const fs::path journal = dir_ / "journal.jsonl";
  const std::string line(300, 'x');
  // An empty journal brings the directory flush into the fault positions; a non-empty one checks
  // that truncation keeps the existing line.
  for (const std::string before : {"", "{\"first\":1}\n"}) {
    spit(journal, before);
    fs_.reset();
    ASSERT_TRUE(append_journal_line(fs_, journal, line));
    const std::vector<fake::Call> clean = fs_.trace();
    for (std::uint64_t k = 1; k <= clean.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "journal of " << before.size() << " bytes, fault at "
                                      << fake::to_string(clean[k - 1]));
      spit(journal, before);
      fs_.reset();
      fs_.fail_at(k, ENOSPC);
      auto appended = append_journal_line(fs_, journal, line);
      // Any close counts here, the directory's or the journal's: both come after the journal's
      // sync.
      if (clean[k - 1].op == fake::Operation::close) {
        ASSERT_TRUE(appended);
        EXPECT_EQ(slurp(journal), before + line + "\n");
      } else {
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), "No space left on device (os error 28)");
        EXPECT_EQ(slurp(journal), before);
      }
    }
  }
}

TEST_F(DurableTest, AFullDiskGivesTheSystemTextForReal) {
  // /dev/full accepts the open but fails every write with ENOSPC, with no fake involved.
  auto appended = append_journal_line(disk_, "/dev/full", R"({"type":"state-changed","status":"failed"})");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "No space left on device (os error 28)");

  auto device = disk_.open("/dev/full", OpenMode::append);
  ASSERT_TRUE(device) << device.error();
  FileSink sink(*device);
  // The streamed JSON writer reports the same system text through FileSink.
  auto streamed = stream_manifest(sink, "x");
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), "No space left on device (os error 28)");
}

TEST_F(DurableTest, SyncParentFlushesTheContainingDirectory) {
  fs::create_directory(dir_ / "assets");
  ASSERT_TRUE(sync_parent(fs_, dir_ / "assets" / "a.png"));
  // A bare name's parent is empty, so "." is flushed.
  ASSERT_TRUE(sync_parent(fs_, "journal.jsonl"));
  const std::string assets = at("assets");
  EXPECT_THAT(fs_.trace_lines(), ElementsAre("open_directory " + assets, "sync " + assets, "close " + assets,
                                             "open_directory .", "sync .", "close ."));
  // "/" has no relative path, so no directory is opened.
  EXPECT_EQ(sync_parent(fs_, "/").error(), "path has no parent");
}

TEST_F(DurableTest, CreateDirectoriesMakesEachMissingLevelPrivateAndDurable) {
  const test_tools::ZeroUmask umask;
  // The directories under dir_ are new at every level, so the whole recursion runs.
  const fs::path session = dir_ / "captures" / "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  ASSERT_TRUE(create_directories(fs_, session / "assets"));
  for (const fs::path& p : {dir_ / "captures", session, session / "assets"}) EXPECT_EQ(mode_of(p), 0700U) << p;

  // Every level that was created is followed by a flush of the directory that holds it.
  const std::vector<std::string> expected = {
      "make_directory " + (session / "assets").string(),
      "make_directory " + session.string(),
      "make_directory " + at("captures"),
      "open_directory " + dir_.path().string(),
      "sync " + dir_.path().string(),
      "close " + dir_.path().string(),
      "make_directory " + session.string(),
      "open_directory " + at("captures"),
      "sync " + at("captures"),
      "close " + at("captures"),
      "make_directory " + (session / "assets").string(),
      "open_directory " + session.string(),
      "sync " + session.string(),
      "close " + session.string(),
  };
  EXPECT_THAT(fs_.trace_lines(), ElementsAreArray(expected));

  fs_.reset();
  // Every level now exists, so the first make_directory reports nothing created: no flush and no
  // climb.
  ASSERT_TRUE(create_directories(fs_, session / "assets"));
  EXPECT_THAT(fs_.trace_lines(), ElementsAre("make_directory " + (session / "assets").string()));
}

TEST_F(DurableTest, CreateDirectoriesReportsWhyItCannot) {
  spit(dir_ / "file", "");
  // The climb reaches dir_/file. Its parent exists, so retrying that level fails because a regular
  // file is in the way, and that error is the one returned.
  auto made = create_directories(fs_, dir_ / "file" / "session");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists (os error 17)");
}

// A file past a reader's cap is refused before a byte of it is read (a sparse file stands in
// for a huge one); one that grows past it while read (a /proc file reports no size) too.
TEST_F(DurableTest, ReadersRefuseAFileLargerThanTheirCap) {
  struct Case {
    fs::path directory;
    const char* name;
    std::uint64_t size;  // zeros
    std::uint64_t cap;
    std::string error;  // empty: read
  };
  // Exactly at the cap reads; one byte over is refused. The /proc file reports size 0, so it
  // passes the size check and is stopped by the running total while it is read.
  const Case cases[] = {
      {dir_.path(), "at-cap.json", 1024, 1024, ""},
      {dir_.path(), "over-cap.json", 1025, 1024, "over-cap.json is larger than 1 KiB"},
      {dir_.path(), "manifest-v1.json", std::uint64_t{2} << 30, std::uint64_t{64} << 20,
       "manifest-v1.json is larger than 64 MiB"},
      {"/proc/self", "status", 0, 16, "status is larger than 16 bytes"},
  };
  const std::string lines_of = "read lines of ";
  for (const auto& c : cases) {
    const fs::path path = c.directory / c.name;
    if (c.size > 0) {
      // resize_file makes a sparse file, so 2 GiB of zeros takes no real space.
      spit(path, "");
      fs::resize_file(path, c.size);
    }
    struct Reader {
      const char* name;
      std::function<Result<std::uint64_t>()> read;
    };
    const Reader readers[] = {
        {"read_file",
         [&]() -> Result<std::uint64_t> {
           auto text = read_file(fs_, path, c.cap);
           if (!text) return base::fail(std::move(text.error()));
           return text->size();
         }},
        {"read_file_beneath",
         [&]() -> Result<std::uint64_t> {
           auto text = read_file_beneath(fs_, c.directory, c.name, c.cap);
           if (!text) return base::fail(std::move(text.error()));
           return text->size();
         }},
        {"read_lines_beneath",
         [&]() -> Result<std::uint64_t> {
           std::uint64_t total = 0;
           auto read = read_lines_beneath(fs_, c.directory, c.name, c.cap,
                                          [&](std::string_view line, bool) { total += line.size(); });
           if (!read) return base::fail(std::move(read.error()));
           return total;
         }},
    };
    for (const auto& reader : readers) {
      SCOPED_TRACE(testing::Message() << reader.name << " " << path);
      fs_.reset();
      auto read = reader.read();
      if (c.error.empty()) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, c.size);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
        if (c.size > c.cap) {
          // The size check refuses from the status alone, so no read call may appear in the trace.
          for (const auto& call : fs_.trace()) EXPECT_NE(call.op, fake::Operation::read);
        }
      }
    }
  }
}

// Lines reach the consumer whole wherever the read chunks end, "\r" kept, and a last line
// the file ends inside marked as such.
TEST_F(DurableTest, ReadLinesHandsOnEachLineWhole) {
  // 200,000 bytes is more than one 64 KiB chunk, so the line has to be put together from the
  // partial line carried over between chunks.
  const std::string long_line(200'000, 'x');  // spans several read chunks
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, bool>> lines;
  };
  // An empty file gives no lines; a final newline adds no empty line; "\r" is kept; only a last
  // line with no newline is marked false.
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {{"a", true}, {"b", true}}},
      {"a\r\n\nb", {{"a\r", true}, {"", true}, {"b", false}}},
      {long_line + "\n" + long_line, {{long_line, true}, {long_line, false}}},
      {"a\n" + long_line + "\nb\n", {{"a", true}, {long_line, true}, {"b", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    spit(dir_ / "journal.jsonl", c.text);
    std::vector<std::pair<std::string, bool>> lines;
    // The cap is the text's own size, so every case reads exactly at its limit.
    auto read = read_lines_beneath(disk_, dir_.path(), "journal.jsonl", c.text.size(),
                                   [&](std::string_view line, bool ended) { lines.emplace_back(line, ended); });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace platform
