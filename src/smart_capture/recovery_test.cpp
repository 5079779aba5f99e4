/*
 * Tests the recovery of unfinished capture sessions: listing them, inspecting one, and preserving
 * or discarding it. The suite records one real session once, with the initial asset and two manual
 * steps, and copies its directory before finalizing it. Each test then copies that crash-state
 * directory under its own fixture's captures root, and may alter files or journal text before
 * calling the recovery functions. `add_session` builds further sessions with more assets from the
 * same copy. `WatchedFileSystem` and the fixture's fault-injecting fake check that hashing on
 * several threads gives the one-thread answer, keeps failures to their own session, joins before
 * returning and passes exceptions through.
 */
#include "smart_capture/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>

#include "json/writer.hpp"
#include "platform/uuid.hpp"
#include "smart_capture/testing/engine_fixture.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace fs = std::filesystem;
using sc::SmartCaptureStatus;
using sc::testing::EngineFixture;

namespace {

// Writes `text` byte for byte and truncates whatever was there, so a shorter journal never keeps
// an old tail.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Replaces only the first match. A missing `from` fails the test with that text and returns early,
// so a case never silently tests an untouched journal.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// An unfinished recording: the initial asset and two manual steps, left as a crash leaves it.
class Recovery : public ::testing::Test {
 protected:
  // Runs once for the whole suite. A real recording is started, given two manual steps, and waited
  // on until the recorder has each step, so the journal holds every step before the copy.
  static void SetUpTestSuite() {
    template_root_ = new EngineFixture();
    auto& f = *template_root_;
    auto selected = f.select_window();
    ASSERT_TRUE(selected.has_value());
    ASSERT_TRUE(f.manager.start(f.app).has_value());
    for (std::uint64_t n = 1; n <= 2; ++n) {
      ASSERT_TRUE(f.manager.manual_step().has_value());
      ASSERT_TRUE(f.recorder->wait_for_steps(n));
    }
    template_dir_ = new fs::path(selected->directory);
    template_copy_ = new fs::path(f.root / "template");
    // The copy is taken while the session is still recording, so the template looks like a session
    // left by a crash.
    fs::copy(*template_dir_, *template_copy_, fs::copy_options::recursive);
    // Finalizing the original only after the copy leaves the copy unfinished. The template
    // fixture's own captures root is separate from each test's root.
    ASSERT_TRUE(f.manager.finalize(f.app).has_value());
  }
  // The template's fixture and paths live until every test has run, because each test copies from
  // `template_copy_`, which lies under the template fixture's root.
  static void TearDownTestSuite() {
    delete template_root_;
    delete template_dir_;
    delete template_copy_;
  }

  // A copy of the unfinished session under this test's own captures root.
  fs::path unfinished() {
    // Each call copies to the same name under `f.captures()`. A test that copies twice must first
    // remove the earlier copy.
    fs::path dir = f.captures() / template_dir_->filename();
    fs::create_directories(f.captures());
    fs::copy(*template_copy_, dir, fs::copy_options::recursive);
    return dir;
  }
  // The session id is the template directory's name, so every copy made by `unfinished` carries
  // the same id.
  std::string id() const { return template_dir_->filename().string(); }

  EngineFixture f;
  // Created in SetUpTestSuite and deleted in TearDownTestSuite, so every test in the suite shares
  // one recording.
  static EngineFixture* template_root_;
  static fs::path* template_dir_;
  static fs::path* template_copy_;
};
EngineFixture* Recovery::template_root_ = nullptr;
fs::path* Recovery::template_dir_ = nullptr;
fs::path* Recovery::template_copy_ = nullptr;

TEST_F(Recovery, SoundSessionIsListed) {
  const fs::path dir = unfinished();
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const auto& s = listed->front();
  EXPECT_EQ(s.session_id, id());
  EXPECT_EQ(s.status, SmartCaptureStatus::Recording);
  // Three assets: the initial one plus one for each of the two manual steps.
  EXPECT_EQ(s.asset_count, 3u);
  EXPECT_EQ(s.step_count, 2u);
  EXPECT_FALSE(s.corrupt);
  EXPECT_FALSE(s.older_than_30_days);
  EXPECT_EQ(s.directory, dir.string());
}

// Each case mutates a fresh copy and its journal text, writes the journal back, and inspects the
// directory directly. A torn last line, CRLF ends and one surplus committed asset are tolerated.
// Every other change must make the session corrupt.
TEST_F(Recovery, MutationsThatMakeASessionCorrupt) {
  using Mutation = std::function<void(const fs::path& dir, std::string& journal)>;
  const std::string asset1 = "assets/asset-native-0001.png";
  const struct {
    const char* name;
    Mutation mutate;
    bool corrupt;
  } cases[] = {
      {"untouched", [](const fs::path&, std::string&) {}, false},
      {"flipped byte in an asset",
       [&](const fs::path& dir, std::string&) {
         std::string png = sc::testing::read_text(dir / asset1);
         // XOR with 1 changes one bit in the middle of the PNG and keeps its size, so only the
         // hash can catch it.
         png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 1);
         spit(dir / asset1, png);
       },
       true},
      {"missing asset file", [&](const fs::path& dir, std::string&) { fs::remove(dir / asset1); }, true},
      {"absolute asset path",
       [](const fs::path& dir, std::string& j) {
         // Same file, same bytes, but named by an absolute path instead of one relative to the
         // session directory.
         replace_once(j, "\"filePath\":\"assets/asset-native-0001.png\"",
                      "\"filePath\":\"" + (dir / "assets/asset-native-0001.png").string() + "\"");
       },
       true},
      {"parent-directory component",
       [](const fs::path&, std::string& j) {
         replace_once(j, "\"filePath\":\"assets/asset-native-0001.png\"",
                      "\"filePath\":\"assets/../assets/asset-native-0001.png\"");
       },
       true},
      {"duplicate asset id",
       [](const fs::path&, std::string& j) {
         // Renames the second asset to the id the initial asset already has, so two assets share
         // one id.
         replace_once(j, "\"id\":\"asset-native-0001\"", "\"id\":\"asset-native-0000\"");
       },
       true},
      {"skipped sequence", [](const fs::path&, std::string& j) { replace_once(j, "\"sequence\":2", "\"sequence\":3"); },
       true},
      {"skipped step index", [](const fs::path&, std::string& j) { replace_once(j, "\"index\":1", "\"index\":2"); },
       true},
      {"protocol version 2",
       [](const fs::path&, std::string& j) { replace_once(j, "\"protocol_version\":1", "\"protocol_version\":2"); },
       true},
      {"foreign session id",
       [&](const fs::path&, std::string& j) {
         // Well-formed version 4 id that differs from the directory's name.
         replace_once(j, "\"session_id\":\"" + id() + "\"", "\"session_id\":\"00000000-0000-4000-8000-000000000000\"");
       },
       true},
      {"torn final line", [](const fs::path&, std::string& j) { j += "{\"type\":\"state-ch"; }, false},
      {"blank line", [](const fs::path&, std::string& j) { replace_once(j, "\n", "\n\n"); }, true},
      {"CRLF line ends",
       [](const fs::path&, std::string& j) {
         // Turns every line end into CRLF; the inspection must still read the records.
         std::string out;
         for (char c : j) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
         j = out;
       },
       false},
      {"not UTF-8", [](const fs::path&, std::string& j) { replace_once(j, "Velotra", "Velo\xFFra"); }, true},
      {"assets folder linked to one outside",
       [&](const fs::path& dir, std::string&) {
         // The asset files stay intact but are reached through a directory link, which inspection
         // must not follow.
         const fs::path elsewhere = f.root / "elsewhere";
         fs::remove_all(elsewhere);
         fs::rename(dir / "assets", elsewhere);
         fs::create_directory_symlink(elsewhere, dir / "assets");
       },
       true},
      {"symlinked asset",
       [&](const fs::path& dir, std::string&) {
         // The asset's path becomes a symlink to an intact copy of its bytes, which must still
         // count as corrupt.
         fs::rename(dir / asset1, dir / "elsewhere.png");
         fs::create_symlink(dir / "elsewhere.png", dir / asset1);
       },
       true},
      {"one asset more than the steps need",
       [&](const fs::path& dir, std::string& j) {
         // The copy of the last asset as a fourth one, committed just before a crash.
         fs::copy(dir / "assets/asset-native-0002.png", dir / "assets/asset-native-0003.png");
         // The last asset-committed record. The substring runs through its newline, so appending
         // it adds a whole line.
         const auto start = j.rfind("{\"type\":\"asset-committed\"");
         std::string line = j.substr(start, j.find('\n', start) + 1 - start);
         // Three replacements: the record names the asset in its id, its file name and its file
         // path.
         replace_once(line, "asset-native-0002", "asset-native-0003");
         replace_once(line, "asset-native-0002", "asset-native-0003");
         replace_once(line, "asset-native-0002", "asset-native-0003");
         // The copied record takes the next sequence after the last one, 3 becoming 4, so the
         // journal stays gapless.
         replace_once(line, "\"sequence\":3", "\"sequence\":4");
         j += line;
       },
       false},
  };
  // The trace names the failing case, because every case inspects the same directory name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = unfinished();
    std::string journal = sc::testing::read_text(dir / "journal.jsonl");
    c.mutate(dir, journal);
    spit(dir / "journal.jsonl", journal);
    // Uses the default `now`, so only the mutation decides `corrupt`.
    const auto inspection = sc::inspect_recoverable_session(*f.app->files, dir, id());
    EXPECT_EQ(inspection.summary.corrupt, c.corrupt);
    // Removed so the next case's `unfinished` can copy to the same name again.
    fs::remove_all(dir);
  }
}

// Only a directory whose name is exactly the session's canonical id is a candidate.
TEST_F(Recovery, OnlyCanonicalSessionDirectoriesAreListed) {
  const fs::path dir = unfinished();
  std::string upper = id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The same id in upper case is another spelling of it, so this copy must not be listed.
  fs::copy(dir, f.captures() / upper, fs::copy_options::recursive);  // another text form
  fs::copy(dir, f.captures() / "not-a-session", fs::copy_options::recursive);
  // A regular file and a symlink with well-formed ids must both be skipped.
  spit(f.captures() / "11111111-1111-4111-8111-111111111111", "a file");
  fs::create_directory_symlink(dir, f.captures() / "22222222-2222-4222-8222-222222222222");
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().session_id, id());
}

// The data directory's "captures" may itself be a link (a home folder moved to another
// disk); only what lies below it may not.
TEST_F(Recovery, CapturesRootMayBeALink) {
  // The real sessions live elsewhere, and the captures root is a directory link to them.
  const fs::path real_root = f.root / "elsewhere" / "captures";
  fs::create_directories(real_root);
  fs::copy(*template_copy_, real_root / id(), fs::copy_options::recursive);
  fs::create_directory_symlink(real_root, f.captures());
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  // The listing reports the path through the link, not the resolved one.
  EXPECT_EQ(listed->front().directory, (f.captures() / id()).string());
  EXPECT_FALSE(listed->front().corrupt);
  // Preserving through the linked root writes the manifest into the real directory.
  auto kept = sc::preserve_recovered_capture(*f.app, id(), std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_TRUE(fs::exists(real_root / id() / "manifest-v1.json"));
}

// A journal past the reader's cap is never read whole: the session is listed as corrupt.
TEST_F(Recovery, JournalLargerThanItsCapIsCorrupt) {
  const fs::path dir = unfinished();
  // The sparse file is one byte longer than `kMaxJournalBytes`. Its first bytes are still the
  // sound journal, so only the size can make it corrupt.
  fs::resize_file(dir / "journal.jsonl", sc::kMaxJournalBytes + 1);  // sparse: a sound journal, then zeros
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().corrupt);
}

TEST_F(Recovery, EmptyOrMissingRootListsNothing) {
  // No captures root at all is an empty listing, not an error. The same goes for an empty root,
  // checked next.
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  fs::create_directories(f.captures());
  listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(Recovery, ThirtyDayBoundary) {
  const fs::path dir = unfinished();
  // The session directory's own modification time is the age reference, read to nanoseconds.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Converted to `system_clock::duration`, so adding offsets matches the time points the
  // inspection compares.
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Inspects the same session as if `now` were `modified` plus `later`.
  const auto at = [&](auto later) {
    return sc::inspect_recoverable_session(*f.app->files, dir, id(), modified + later);
  };
  // 2,592,000 seconds is exactly 30 days of 86,400 seconds, so the boundary itself does not count
  // as older.
  EXPECT_FALSE(at(std::chrono::seconds(2'592'000)).summary.older_than_30_days);
  // One microsecond past 30 days is older.
  EXPECT_TRUE(at(std::chrono::seconds(2'592'000) + std::chrono::microseconds(1)).summary.older_than_30_days);
  // A `now` before the modification time, as with clock skew, is never older.
  EXPECT_FALSE(at(-std::chrono::hours(1)).summary.older_than_30_days);
}

TEST_F(Recovery, PreserveKeepsASoundSessionAsFinished) {
  const fs::path dir = unfinished();
  std::string journal = sc::testing::read_text(dir / "journal.jsonl");
  // A torn append at the end: the journal's last line is half a record.
  spit(dir / "journal.jsonl", journal + "{\"type\":\"sta");  // a torn append
  auto kept = sc::preserve_recovered_capture(*f.app, id(), std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, (dir / "recovered-partial.json").string());
  const std::string partial = sc::testing::read_text(dir / "recovered-partial.json");
  EXPECT_NE(partial.find("\"status\": \"completed\""), std::string::npos);
  EXPECT_NE(partial.find("\"corrupt\": false"), std::string::npos);
  EXPECT_TRUE(sc::testing::read_text(dir / "journal.jsonl")
                  .ends_with("{\"type\":\"state-changed\",\"status\":\"completed\"}\n"));
  // The result equals the intact journal plus the completed record. The torn tail is cut off
  // before the append, not kept in front of it.
  EXPECT_EQ(sc::testing::read_text(dir / "journal.jsonl"),
            journal + "{\"type\":\"state-changed\",\"status\":\"completed\"}\n");
  EXPECT_TRUE(fs::exists(dir / "manifest-v1.json"));
  // The temporary journal is gone once the preserve has succeeded.
  EXPECT_FALSE(fs::exists(dir / "journal.jsonl.tmp"));
  auto listed = sc::recoverable_sessions(*f.app);
  ASSERT_TRUE(listed.has_value());
  // A preserved session is finished, so it no longer appears among recoverable ones.
  EXPECT_TRUE(listed->empty());
}

// What sits at the temporary names (a FIFO, links to a file outside) is replaced, never
// written through, and cannot stall the preserve.
TEST_F(Recovery, PreserveWritesNothingThroughTheTemporaryNames) {
  const fs::path dir = unfinished();
  const fs::path precious = f.root / "precious";
  spit(precious, "keep me");
  // A FIFO at the manifest's temporary name. Opening it for writing would block without a reader.
  ASSERT_EQ(::mkfifo((dir / "manifest-v1.json.tmp").c_str(), 0600), 0);
  // A hard link at the temporary journal name. Writing through it would change `precious`.
  fs::create_hard_link(precious, dir / "journal.jsonl.tmp");
  // A symlink at the temporary partial name. Writing through it would also change `precious`.
  fs::create_symlink(precious, dir / "recovered-partial.json.tmp");
  // The preserve runs in a child process, so a blocked open can be ended by a signal without
  // hanging the test runner.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGALRM's default action kills the child. WIFEXITED is then false, and the parent's assert
    // fails.
    alarm(30);  // a stalled preserve fails the test instead of hanging it
    _exit(sc::preserve_recovered_capture(*f.app, id(), std::nullopt).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit status 0 means the preserve succeeded despite what sat at the temporary names.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sc::testing::read_text(precious), "keep me");
  EXPECT_TRUE(sc::testing::read_text(dir / "journal.jsonl")
                  .ends_with("{\"type\":\"state-changed\",\"status\":\"completed\"}\n"));
  for (const char* name : {"manifest-v1.json", "recovered-partial.json"}) {
    // `symlink_status` does not follow links, so both final files must be real regular files, not
    // links left at their names.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
  }
}

TEST_F(Recovery, PreserveAndDiscardRefusals) {
  const fs::path dir = unfinished();
  // Returns the refusal's message, or "accepted", so each expectation compares exact texts.
  auto refused = [](auto r) { return r.has_value() ? std::string("accepted") : r.error().message; };
  // A path-like id is refused as an invalid id before any directory is looked at.
  EXPECT_EQ(refused(sc::preserve_recovered_capture(*f.app, "../etc", std::nullopt)), "유효하지 않은 session ID입니다.");
  EXPECT_EQ(refused(sc::discard_recovered_capture(*f.app, "33333333-3333-4333-8333-333333333333", std::nullopt)),
            "복구 세션을 찾을 수 없습니다.");
  // A well-formed id with no directory is refused as not found. The live session's own id is
  // refused even though its directory exists.
  EXPECT_EQ(refused(sc::discard_recovered_capture(*f.app, id(), id())),
            "녹화 중인 세션은 복구하거나 삭제할 수 없습니다.");
  EXPECT_TRUE(fs::exists(dir));

  // Losing an asset makes the session corrupt, so the preserve below must be refused.
  fs::remove(dir / "assets/asset-native-0001.png");
  const std::string before = sc::testing::read_text(dir / "journal.jsonl");
  EXPECT_EQ(refused(sc::preserve_recovered_capture(*f.app, id(), std::nullopt)),
            "journal 또는 PNG hash가 손상되어 부분 완료할 수 없습니다.");
  // A refused preserve writes nothing: the journal is unchanged and no manifest appears.
  EXPECT_EQ(sc::testing::read_text(dir / "journal.jsonl"), before);
  EXPECT_FALSE(fs::exists(dir / "manifest-v1.json"));

  std::string upper = id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Discard accepts the upper-case spelling and removes the canonical directory. The id is
  // compared as an id, while listing accepts only the canonical directory name.
  EXPECT_EQ(refused(sc::discard_recovered_capture(*f.app, upper, std::nullopt)), "accepted");
  EXPECT_FALSE(fs::exists(dir));
}

// The real file system, counting the operations under way, and throwing (as when memory runs
// out) when a file of the poisoned name is opened.
class WatchedFileSystem final : public platform::FileSystem {
 public:
  // An empty name poisons nothing.
  explicit WatchedFileSystem(std::string poisoned = {}) : poisoned_(std::move(poisoned)) {}
  // Operations begun and not yet returned.
  [[nodiscard]] int in_flight() const { return in_flight_.load(); }

  platform::Result<int> open_descriptor(const platform::Path& p, platform::OpenMode m) override {
    return watch([&] { return inner_.open_descriptor(p, m); });
  }
  platform::Result<int> open_descriptor_beneath(const platform::Path& d, const platform::Path& r,
                                                platform::OpenMode m) override {
    return watch([&] {
      // Only opens beneath a directory check the name. The throw happens inside `watch`, so the
      // in-flight count is still balanced.
      if (!poisoned_.empty() && r.filename() == poisoned_) throw std::bad_alloc();
      return inner_.open_descriptor_beneath(d, r, m);
    });
  }
  platform::Result<void> write(int fd, std::string_view b) override {
    return watch([&] { return inner_.write(fd, b); });
  }
  platform::Result<std::size_t> read(int fd, std::span<char> b) override {
    return watch([&] { return inner_.read(fd, b); });
  }
  platform::Result<void> sync(int fd) override {
    return watch([&] { return inner_.sync(fd); });
  }
  platform::Result<void> truncate(int fd, std::uint64_t n) override {
    return watch([&] { return inner_.truncate(fd, n); });
  }
  platform::Result<platform::FileStatus> status(int fd) override {
    return watch([&] { return inner_.status(fd); });
  }
  platform::Result<void> close(int fd) override {
    return watch([&] { return inner_.close(fd); });
  }
  platform::Result<bool> make_directory(const platform::Path& p) override {
    return watch([&] { return inner_.make_directory(p); });
  }
  platform::Result<void> rename(const platform::Path& a, const platform::Path& b) override {
    return watch([&] { return inner_.rename(a, b); });
  }
  platform::Result<void> remove_file(const platform::Path& p) override {
    return watch([&] { return inner_.remove_file(p); });
  }
  platform::Result<void> remove_tree(const platform::Path& p) override {
    return watch([&] { return inner_.remove_tree(p); });
  }
  platform::Result<std::optional<platform::FileStatus>> link_status(const platform::Path& p) override {
    return watch([&] { return inner_.link_status(p); });
  }
  platform::Result<std::optional<platform::FileStatus>> target_status(const platform::Path& p) override {
    return watch([&] { return inner_.target_status(p); });
  }
  platform::Result<std::vector<platform::DirectoryEntry>> list_directory(const platform::Path& p) override {
    return watch([&] { return inner_.list_directory(p); });
  }

 private:
  // Counts every call while it runs. The count reaches zero only once every call has returned or
  // thrown.
  template <typename F>
  auto watch(F&& op) -> decltype(op()) {
    ++in_flight_;
    // The destructor decrements on both return and exception, so a thrown `bad_alloc` still leaves
    // `in_flight` balanced.
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight_};
    return op();
  }

  // Every operation goes to the real Linux file system.
  platform::LinuxFileSystem inner_;
  std::string poisoned_;
  std::atomic<int> in_flight_{0};
};

// Another unfinished session like the template under a new id, with `extra` more assets after
// its last one (copies of its bytes, each committed in the journal) and `mutate` applied.
std::string add_session(const fs::path& captures, const fs::path& source, const std::string& source_id, int extra,
                        const std::function<void(const fs::path& dir)>& mutate = {}) {
  // A fresh random id, so sessions never collide with the template or with each other.
  std::string id = *platform::new_uuid_v4();
  const fs::path dir = captures / id;
  fs::create_directories(captures);
  fs::copy(source, dir, fs::copy_options::recursive);
  std::string journal = sc::testing::read_text(dir / "journal.jsonl");
  // Replaces every occurrence of the old id. The search resumes at the replaced spot, where the
  // new id no longer matches.
  for (auto at = journal.find(source_id); at != std::string::npos; at = journal.find(source_id, at)) {
    journal.replace(at, source_id.size(), id);
  }
  // Parses the rewritten journal to find the last asset-committed record, which seeds the extra
  // assets.
  const sc::JournalContents read = sc::read_journal_text(journal);
  std::optional<sc::AssetCommitted> last;
  for (const auto& record : read.records) {
    if (const auto* asset = std::get_if<sc::AssetCommitted>(&record)) last = *asset;
  }
  EXPECT_TRUE(last.has_value());
  // With `extra` 60 the template's three assets become 63, named from 0 to 62.
  for (int i = 0; last && i < extra; ++i) {
    sc::AssetCommitted next = *last;
    next.asset.sequence = last->asset.sequence + 1;
    // The id is made from the previous record's sequence. After the template's last asset at
    // sequence 3, the next asset has sequence 4 and is named from 3.
    next.asset.id = capture_protocol::native_asset_id(last->asset.sequence);
    next.asset.file_name = next.asset.id + ".png";
    next.asset.file_path = "assets/" + next.asset.file_name;
    fs::copy_file(dir / last->asset.file_path, dir / next.asset.file_path);
    // Each extra asset is a byte copy of the previous file, appended as one more committed record,
    // so its hash matches the journal.
    journal += json::to_compact(sc::JournalRecord(next)) + "\n";
    last = next;
  }
  spit(dir / "journal.jsonl", journal);
  // Runs after the journal is written, so a mutation can change files or the journal itself.
  if (mutate) mutate(dir);
  return id;
}

// Flips one bit of the middle byte, changing the hash but not the size.
void flip_byte(const fs::path& file) {
  std::string bytes = sc::testing::read_text(file);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  spit(file, bytes);
}

// However many threads hash, each session gets the answer one thread gives it, the corrupt
// ones beside sound ones in the same listing included, and nothing is still reading when the
// answer comes.
TEST_F(Recovery, ListingAnswersAlikeOnAnyNumberOfThreads) {
  const fs::path captures = f.captures();
  // The path of the asset named from `n`, matching the names `add_session` gives.
  const auto asset = [](int n) {
    return "assets/" + capture_protocol::native_asset_id(static_cast<std::uint64_t>(n)) + ".png";
  };
  const struct {
    const char* name;
    int extra;
    std::function<void(const fs::path&)> mutate;
    bool corrupt;
  } cases[] = {
      {"sound", 0, {}, false},
      {"many assets", 60, {}, false},
      {"one flipped byte in the middle", 60, [&](const fs::path& d) { flip_byte(d / asset(31)); }, true},
      {"the last asset flipped", 60, [&](const fs::path& d) { flip_byte(d / asset(62)); }, true},
      {"the first asset flipped", 60, [&](const fs::path& d) { flip_byte(d / asset(0)); }, true},
      {"an asset missing", 60, [&](const fs::path& d) { fs::remove(d / asset(40)); }, true},
      {"an asset a link to a sound copy", 60,
       [&](const fs::path& d) {
         fs::rename(d / asset(20), d / "copy.png");
         fs::create_symlink(d / "copy.png", d / asset(20));
       },
       true},
      {"assets folder a link", 60,
       [&](const fs::path& d) {
         fs::rename(d / "assets", d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "assets");
       },
       true},
      {"every asset flipped", 10,
       [&](const fs::path& d) {
         // Ten extras make thirteen assets, 0 to 12, and every one of them is flipped.
         for (int n = 0; n < 13; ++n) flip_byte(d / asset(n));
       },
       true},
  };
  // Sessions get random ids, so these maps lead from an id back to its case's name and expected
  // answer.
  std::map<std::string, std::string> name_of;
  std::map<std::string, bool> expected;
  for (const auto& c : cases) {
    const std::string id = add_session(captures, *template_copy_, this->id(), c.extra, c.mutate);
    name_of[id] = c.name;
    expected[id] = c.corrupt;
  }
  // A finished session is never listed, nor are its bytes looked at.
  const std::string finished = add_session(captures, *template_copy_, id(), 0, [](const fs::path& d) {
    // The finished session also has a bad asset, so listing it or looking at its bytes would show
    // up in the results.
    flip_byte(d / "assets/asset-native-0001.png");
    spit(d / "journal.jsonl",
         sc::testing::read_text(d / "journal.jsonl") + "{\"type\":\"state-changed\",\"status\":\"completed\"}\n");
  });

  // The one-thread listing is the reference answer for every thread count and file system below.
  auto one = sc::recoverable_sessions(*f.app, 1);
  ASSERT_TRUE(one.has_value());
  // Every case is listed, and the finished session is not.
  ASSERT_EQ(one->size(), std::size(cases));
  for (const auto& s : *one) {
    SCOPED_TRACE(name_of[s.session_id]);
    EXPECT_EQ(s.corrupt, expected.at(s.session_id));
  }

  platform::LinuxFileSystem disk;
  WatchedFileSystem watched;
  auto real = std::make_shared<sc::EngineContext>(*f.app);
  // The aliasing constructor shares ownership of `f.app` but points at the local file system.
  // `disk` and `watched` must outlive these contexts, which they do as earlier locals.
  real->files = std::shared_ptr<platform::FileSystem>(f.app, &disk);
  auto watching = std::make_shared<sc::EngineContext>(*f.app);
  watching->files = std::shared_ptr<platform::FileSystem>(f.app, &watched);
  EXPECT_GT(sc::asset_hash_threads(disk), 0u);
  // The fixture's fake file system gets one thread by default, so its operation numbering stays
  // the same from run to run.
  EXPECT_EQ(sc::asset_hash_threads(*f.app->files), 1u);  // the fake's operations stay in one order
  // From two threads up to 64, more threads than assets in some sessions.
  for (const unsigned threads : {2u, 3u, 8u, 64u}) {
    SCOPED_TRACE(threads);
    auto on_fake = sc::recoverable_sessions(*f.app, threads);
    ASSERT_TRUE(on_fake.has_value());
    EXPECT_EQ(*on_fake, *one);
    auto on_disk = sc::recoverable_sessions(*watching, threads);
    // Checked right after the call returns: nothing is still reading.
    EXPECT_EQ(watched.in_flight(), 0);
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_EQ(*on_disk, *one);
  }
  // The default thread count on the real disk.
  auto by_default = sc::recoverable_sessions(*real);
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ(*by_default, *one);

  for (const auto& s : *one) {
    SCOPED_TRACE(name_of[s.session_id]);
    // A default `now`, the clock's epoch, lies before every modification time, so both inspections
    // agree that the session is not older.
    const auto alone = sc::inspect_recoverable_session(*f.app->files, s.directory, s.session_id, {}, 1);
    // The real file system on eight threads against the fake on one: summary, records and manifest
    // must be equal.
    const auto together = sc::inspect_recoverable_session(disk, s.directory, s.session_id, {}, 8);
    EXPECT_EQ(alone.summary.corrupt, s.corrupt);
    EXPECT_EQ(together.summary, alone.summary);
    EXPECT_EQ(together.records, alone.records);
    // Even a corrupt session yields a manifest here, so both can be compared.
    ASSERT_TRUE(together.manifest && alone.manifest);
    EXPECT_EQ(together.manifest->assets, alone.manifest->assets);
    EXPECT_EQ(together.manifest->steps, alone.manifest->steps);
  }
  // Inspected directly, the finished session answers corrupt.
  EXPECT_TRUE(sc::inspect_recoverable_session(disk, captures / finished, finished, {}, 8).summary.corrupt);
}

// A read that fails makes its session corrupt, never sound, and touches no other session's
// answer; on one thread or several.
TEST_F(Recovery, AFailedOperationOfAListingMarksOnlyItsSession) {
  const fs::path captures = f.captures();
  add_session(captures, *template_copy_, id(), 2);
  add_session(captures, *template_copy_, id(), 2);
  // Clears the fake's counters, so `operation_count` covers only the baseline listing.
  f.faulty->reset();
  const auto sound = sc::recoverable_sessions(*f.app, 1);
  ASSERT_TRUE(sound.has_value());
  ASSERT_EQ(sound->size(), 2u);
  // The number of operations one listing performs; each one is failed in turn below.
  const std::uint64_t total = f.faulty->operation_count();
  for (const unsigned threads : {1u, 4u}) {
    for (std::uint64_t k = 1; k <= total; ++k) {
      SCOPED_TRACE(testing::Message() << threads << " threads, operation " << k);
      f.faulty->reset();
      // Fails only the k-th operation, with EIO. Every other operation succeeds.
      f.faulty->fail_at(k, EIO);
      const auto listed = sc::recoverable_sessions(*f.app, threads);
      const auto trace = f.faulty->trace();
      ASSERT_GE(trace.size(), k);
      const platform::fake::Call& failed = trace[k - 1];
      SCOPED_TRACE(platform::fake::to_string(failed));
      if (!listed) {
        // A whole listing may fail only when the failed operation was on the captures root itself.
        EXPECT_EQ(failed.path, captures);  // only the root's own status or listing fails it
        continue;
      }
      ASSERT_EQ(listed->size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) {
        const auto& s = (*listed)[i];
        // The trailing slash means only paths inside a session's directory count as its own, not
        // the directory itself or a sibling whose name starts the same.
        const std::string under = s.directory + "/";
        // Only a failed open for reading, read or status makes a session corrupt. Other failed
        // operations leave it sound.
        const bool reads = failed.op == platform::fake::Operation::open_read ||
                           failed.op == platform::fake::Operation::read ||
                           failed.op == platform::fake::Operation::status;
        if (failed.path.string().starts_with(under)) {
          EXPECT_EQ(s.corrupt, reads);
        } else {
          // A failure inside another session, or on the root, leaves this session's answer
          // unchanged.
          EXPECT_EQ(s, (*sound)[i]);
        }
      }
    }
  }
}

// An exception while hashing (out of memory) reaches the caller after every thread is joined.
TEST_F(Recovery, AnExceptionWhileHashingReachesTheCallerAfterTheJoin) {
  // Three sessions of 33 assets each, named from 0 to 32. A poisoned name exists in every session.
  for (int i = 0; i < 3; ++i) add_session(f.captures(), *template_copy_, id(), 30);
  // Poisons the first, a middle and the last asset in turn.
  for (const char* poisoned : {"asset-native-0000.png", "asset-native-0020.png", "asset-native-0032.png"}) {
    SCOPED_TRACE(poisoned);
    WatchedFileSystem throwing(poisoned);
    auto ctx = std::make_shared<sc::EngineContext>(*f.app);
    ctx->files = std::shared_ptr<platform::FileSystem>(f.app, &throwing);
    // The exception from a hashing thread reaches the caller. `(void)` discards the result that is
    // never made.
    EXPECT_THROW((void)sc::recoverable_sessions(*ctx, 4), std::bad_alloc);
    // Zero in flight means every thread had returned before the exception left the listing.
    EXPECT_EQ(throwing.in_flight(), 0);
  }
}

}  // namespace
