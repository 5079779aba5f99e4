// The process runner against real children: shell scripts stand in for the tools it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "test_tools/eventually.hpp"
#include "test_tools/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// argv[0] without a slash, so every run also goes through the PATH lookup.
std::vector<std::string> sh(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// What `seq from to` prints.
std::string numbers(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + "\n";
  return text;
}

// Megabytes compared without printing them.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size()
                                       << ", first difference at " << at << ": \"" << actual.substr(at, 40)
                                       << "\" instead of \"" << expected.substr(at, 40) << "\"";
}

extern "C" void ignore_signal(int /*signal*/) {}

// A caller in every state its children must not see: data waiting on standard input, a
// descriptor open without close-on-exec, SIGPIPE ignored, SIGTERM blocked in the calling
// thread, a handler that interrupts system calls (SIGUSR1, no SA_RESTART), and a working
// directory, a variable and a PATH entry of its own.
class HostileCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    test_tools::spit(bin() / "velotra-not-executable", "#!/bin/sh\necho ran\n");
    ::chmod((bin() / "velotra-not-executable").c_str(), 0644);
    test_tools::spit(bin() / "velotra-no-interpreter", "echo ran\n");
    ::chmod((bin() / "velotra-no-interpreter").c_str(), 0755);

    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin().string() + ":" + saved_path_).c_str(), 1);
    ::setenv("VELOTRA_PROBE", "probe value", 1);

    saved_stdin_ = ::dup(STDIN_FILENO);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "inherited\n", 10), 10);
    ::close(ends[1]);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    stray_ = ::open("/dev/null", O_RDONLY);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
    struct sigaction interrupt {};
    interrupt.sa_handler = ignore_signal;
    ::sigaction(SIGUSR1, &interrupt, &saved_usr1_);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &saved_mask_);
  }

  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGUSR1, &saved_usr1_, nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    ::close(stray_);
    if (saved_stdin_ >= 0) {
      ::dup2(saved_stdin_, STDIN_FILENO);
      ::close(saved_stdin_);
    }
    ::unsetenv("VELOTRA_PROBE");
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
  }

  [[nodiscard]] fs::path bin() const { return dir_ / "bin"; }

  test_tools::TempDir dir_;

 private:
  fs::path saved_cwd_;
  std::string saved_path_;
  int saved_stdin_ = -1;
  int stray_ = -1;
  struct sigaction saved_pipe_ {};
  struct sigaction saved_usr1_ {};
  sigset_t saved_mask_{};
};

TEST_F(HostileCaller, ChildrenSeeOnlyTheirArgumentsEnvironmentAndDirectoryAndEveryOutputArrivesWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string output;
    std::string error;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit code and both streams", sh("printf out; printf err >&2; exit 3"), "out", "err", 3, {}},
      {"killed", sh("printf before; kill -KILL $$"), "before", "", {}, SIGKILL},
      {"a signal blocked in the caller", sh("kill -TERM $$; exit 0"), "", "", {}, SIGTERM},
      {"a signal ignored in the caller", sh("kill -PIPE $$; exit 0"), "", "", {}, SIGPIPE},
      {"standard input empty", sh("cat"), "", "", 0, {}},
      {"environment", sh("printf %s \"$VELOTRA_PROBE\""), "probe value", "", 0, {}},
      {"working directory", sh("pwd -P"), fs::canonical(dir_.path()).string() + "\n", "", 0, {}},
      {"only the standard descriptors", sh("ls /proc/$$/fd; :"), "0\n1\n2\n", "", 0, {}},
      {"arguments verbatim",
       sh("printf '[%s]' \"$@\"", {"a b", "'q\"", "", "\xff\xfe", "*", "$HOME", "; rm x"}),
       "[a b]['q\"][][\xff\xfe][*][$HOME][; rm x]",
       "",
       0,
       {}},
      {"the caller interrupted while it reads",
       sh("kill -USR1 $PPID; printf a; kill -USR1 $PPID; printf b >&2; kill -USR1 $PPID"),
       "a",
       "b",
       0,
       {}},
      // Two writers at once, each far past a pipe's capacity: reading one stream to its end
      // before the other would leave the child blocked on the full one.
      {"megabytes on both streams",
       sh("seq 1000001 1600000 >&2 & seq 1 620000; wait"),
       numbers(1, 620000),
       numbers(1000001, 1600000),
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = open_descriptors();
    auto ran = run_process(c.argv);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(same_text(ran->standard_output, c.output));
    EXPECT_TRUE(same_text(ran->standard_error, c.error));
    EXPECT_EQ(ran->exit_code, c.exit_code);
    EXPECT_EQ(ran->signal, c.signal);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(no_child_left());
  }
}

TEST_F(HostileCaller, AProgramThatCannotBeStartedAnswersTheSystemText) {
  const std::string missing = "No such file or directory (os error 2)";
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing path", {"/nonexistent/velotra-program"}, missing},
      {"missing on PATH", {"velotra-no-such-program"}, missing},
      {"no argv", {}, missing},
      {"empty program", {""}, missing},
      {"not executable", {(bin() / "velotra-not-executable").string()}, denied},
      {"not executable on PATH", {"velotra-not-executable"}, denied},
      {"a directory", {dir_.path().string()}, denied},
      // execvp would hand it to /bin/sh.
      {"no interpreter line", {"velotra-no-interpreter"}, "Exec format error (os error 8)"},
      {"an argument exec would cut short", {"sh", "-c", std::string("echo a\0b", 8)}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = open_descriptors();
    auto ran = run_process(c.argv);
    ASSERT_FALSE(ran) << ran->standard_output;
    EXPECT_EQ(ran.error(), c.error);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(no_child_left());
  }
}

// A caller started with its standard streams closed gets pipe ends at 0, 1 and 2.
TEST(Process, ACallerWithoutStandardStreamsStillCapturesBoth) {
  EXPECT_TRUE(test_tools::succeeds_in_child([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    auto ran = run_process({"sh", "-c", "printf out; printf err >&2; cat"});
    return ran && ran->standard_output == "out" && ran->standard_error == "err" && ran->succeeded();
  }));
}

// True once `pid` is gone or a zombie nobody has reaped yet: it runs no more.
// True once no process runs `sleep <seconds>` any more (zombies nobody has reaped yet run
// no more either).
// Whether a live (not zombie) process runs "sleep SECONDS" now.
bool some_sleeps(const std::string& seconds) {
  const std::string wanted = std::string("sleep\0", 6) + seconds + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read: it runs no more.
    try {
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      if (text != wanted) continue;
      std::ifstream stat(entry.path() / "stat");
      const std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = state.rfind(')');
      if (close != std::string::npos && state.compare(close, 3, ") Z") != 0) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

// Waits (generously) until none does.
bool none_sleeps(const std::string& seconds) {
  return test_tools::eventually([&] { return !some_sleeps(seconds); }, std::chrono::seconds(30));
}

// Children that never finish: the deadline ends the whole group, whatever holds the pipes.
// Where the shell gets to before the deadline depends on the machine's load; what it started
// by then must end with it.
TEST(ProcessLimits, TheDeadlineEndsTheChildAndEverythingInItsGroup) {
  using namespace std::chrono_literals;
  // A sleep no other run of this test starts.
  const std::string mark = std::to_string(1'000'000 + ::getpid());
  struct Case {
    const char* name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"a child that never exits", "sleep " + mark + " & exec sleep 600"},
      {"a child that exits, its background child holding the pipes", "sleep " + mark + " &"},
      {"a child that closes its outputs and stays", "sleep " + mark + " >&- 2>&- & exec >&- 2>&-; sleep 600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = open_descriptors();
    auto ran = run_process(sh(c.script), {.deadline = 1s});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->ended_early, "sh did not finish within 1 s and was ended");
    EXPECT_FALSE(ran->succeeded());
    EXPECT_TRUE(ran->exit_code == 0 || ran->signal == SIGKILL) << ran->status_text();
    EXPECT_TRUE(none_sleeps(mark)) << "the background child still runs";
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(no_child_left());
  }
  // One that finishes in time is not touched.
  auto quick = run_process(sh("printf done"), {.deadline = 30s});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->succeeded());
  EXPECT_EQ(quick->ended_early, std::nullopt);
  EXPECT_EQ(quick->standard_output, "done");
}

TEST(ProcessLimits, OutputPastItsLimitEndsTheChildAndIsNotTakenIn) {
  using namespace std::chrono_literals;
  constexpr std::size_t kLimit = 1 << 20;
  // Generous: the limit must end it, long before this.
  const ProcessLimits limits{.deadline = 120s, .max_output_bytes = kLimit};
  auto endless = run_process({"yes", "0123456789abcdef"}, limits);
  ASSERT_TRUE(endless) << endless.error();
  EXPECT_EQ(endless->ended_early, "yes wrote more than 1 MiB of output and was ended");
  EXPECT_LE(endless->standard_output.size(), kLimit);
  EXPECT_EQ(endless->signal, SIGKILL);
  EXPECT_TRUE(no_child_left());

  auto exact = run_process(sh("head -c 1048576 /dev/zero"), limits);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->succeeded()) << exact->ended_early.value_or("");
  EXPECT_EQ(exact->standard_output.size(), kLimit);
  auto one_more = run_process(sh("head -c 1048577 /dev/zero"), limits);
  ASSERT_TRUE(one_more);
  EXPECT_TRUE(one_more->ended_early);
}

TEST(ProcessLimits, OnlyTheLastBytesOfStandardErrorAreKept) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t kept;
    bool cut;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"100 MB", "head -c 100000000 /dev/zero | tr '\\0' x >&2; printf LAST >&2; exit 1", 65536, true, 65536},
      {"exactly what is kept", "head -c 65532 /dev/zero | tr '\\0' x >&2; printf LAST >&2; exit 1", 65536, false,
       65536},
      {"short", "printf LAST >&2; exit 1", 65536, false, 4},
      // 2-byte characters: a cut at an odd count would begin inside one.
      {"cut inside a character",
       "i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2; printf LAST >&2; exit 1", 1001, true,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_process(sh(c.script), {.kept_error_bytes = c.kept});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_EQ(ran->ended_early, std::nullopt);
    EXPECT_EQ(ran->standard_error_cut, c.cut);
    EXPECT_EQ(ran->standard_error.size(), c.size);
    EXPECT_TRUE(ran->standard_error.ends_with("LAST"));
    EXPECT_NE(static_cast<unsigned char>(ran->standard_error.front()) & 0xC0, 0x80);
  }
}

TEST(Process, StatusTextNamesTheCodeOrTheSignal) {
  struct Case {
    std::optional<int> exit_code;
    std::optional<int> signal;
    const char* text;
  };
  const Case cases[] = {
      {0, {}, "exit status: 0"},
      {3, {}, "exit status: 3"},
      {{}, SIGKILL, "signal: 9 (SIGKILL)"},
      {{}, SIGTERM, "signal: 15 (SIGTERM)"},
      {{}, 40, "signal: 40"},  // a real-time signal has no name
  };
  for (const auto& c : cases) {
    ProcessOutput output;
    output.exit_code = c.exit_code;
    output.signal = c.signal;
    EXPECT_EQ(output.status_text(), c.text);
  }
}

// A hung tool that started a child of its own, waited for on another thread, as the app
// quits: both end, and the run answers how.
TEST(ProcessEnd, EndingTheToolRunsEndsEveryRunningGroup) {
  using namespace std::chrono_literals;
  const std::string mark = std::to_string(2'000'000 + ::getpid());
  auto hung = std::async(std::launch::async,
                         [&] { return run_process(sh("sleep " + mark + " & exec sleep 600"), {.deadline = 300s}); });
  ASSERT_TRUE(test_tools::eventually([&] { return some_sleeps(mark); }, 60s));
  end_tool_runs();
  ASSERT_EQ(hung.wait_for(60s), std::future_status::ready);
  const auto ended = hung.get();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(ended->ended_early, std::nullopt);
  EXPECT_TRUE(none_sleeps(mark)) << "the tool's child still runs";
  EXPECT_TRUE(no_child_left());
  // Nothing stays ended: the next run runs.
  const auto next = run_process(sh("printf done"), {.deadline = 30s});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->standard_output, "done");
}

}  // namespace
}  // namespace platform
