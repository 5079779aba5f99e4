#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "base/system_error.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace platform {
namespace {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  // close(2) releases the descriptor even when it reports EINTR, so it is never retried.
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

// A parent started with a standard stream closed gets pipe ends at 0, 1 or 2, which the
// child's own redirections could overwrite before they are used; ours stay above them.
int raise_above_stdio(Descriptor& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (raised < 0) return errno;
  fd = Descriptor(raised);
  return 0;
}

int make_pipe(Pipe& made) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return errno;
  made.read = Descriptor(ends[0]);
  made.write = Descriptor(ends[1]);
  if (const int error = raise_above_stdio(made.read)) return error;
  return raise_above_stdio(made.write);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ready_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
  }
  [[nodiscard]] bool ready() const { return actions_ready_ && attributes_ready_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// Where the child's standard output and error go; standard input is then empty.
struct Capture {
  int output;
  int error;
};

// The one way a child starts. Without `capture` the standard streams are inherited. Answers
// 0 or the error number.
int start_child(const std::vector<std::string>& argv, const Capture* capture, pid_t& pid) {
  if (argv.empty() || argv.front().empty()) return ENOENT;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // exec would cut the argument at the NUL and the child would see another one.
    if (a.find('\0') != std::string::npos) return EINVAL;
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ready()) return ENOMEM;
  int rc = 0;
  if (capture != nullptr) {
    if ((rc = posix_spawn_file_actions_adddup2(setup.actions(), capture->output, STDOUT_FILENO)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_adddup2(setup.actions(), capture->error, STDERR_FILENO)) != 0) return rc;
    if ((rc = posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0) {
      return rc;
    }
  }
  // Ours are close-on-exec; this also keeps out a descriptor some library opened without it,
  // or one another thread has not yet marked.
  if ((rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1)) != 0) return rc;

  // A child must not inherit the calling thread's blocked signals, nor the ignored SIGPIPE
  // that network code sets: a pipeline in it would never end on a closed reader.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if ((rc = posix_spawnattr_setsigmask(setup.attributes(), &none)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(setup.attributes(), &defaults)) != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A waited-for child leads a group of its own, so ending it ends what it started too.
  if (capture != nullptr) {
    if ((rc = posix_spawnattr_setpgroup(setup.attributes(), 0)) != 0) return rc;
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if ((rc = posix_spawnattr_setflags(setup.attributes(), flags)) != 0) return rc;

  // glibc's posix_spawn reports a failed exec (a missing program) as its own result, and
  // never hands a file it cannot execute to a shell.
  return posix_spawnp(&pid, args.front(), setup.actions(), setup.attributes(), args.data(), environ);
}

using Clock = std::chrono::steady_clock;

// The run_process children not yet reaped, each the leader of its group: while unreaped its
// number names that group alone, so it is taken out before it is reaped.
struct ToolRuns {
  std::mutex mutex;
  std::set<pid_t> running;
};
ToolRuns& tool_runs() {
  static ToolRuns* runs = new ToolRuns;  // never destroyed: runs may end during exit
  return *runs;
}

class RegisteredRun {
 public:
  explicit RegisteredRun(pid_t pid) : pid_(pid) {
    ToolRuns& runs = tool_runs();
    std::lock_guard lock(runs.mutex);
    runs.running.insert(pid_);
  }
  RegisteredRun(const RegisteredRun&) = delete;
  RegisteredRun& operator=(const RegisteredRun&) = delete;
  ~RegisteredRun() { release(); }
  // Before the child is reaped.
  void release() {
    if (released_) return;
    released_ = true;
    ToolRuns& runs = tool_runs();
    std::lock_guard lock(runs.mutex);
    runs.running.erase(pid_);
  }

 private:
  pid_t pid_;
  bool released_ = false;
};

// Whether the child has exited, without reaping it; blocks when `wait` is set.
Result<bool> exited(pid_t pid, bool wait) {
  for (;;) {
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) == 0) return info.si_pid == pid;
    if (errno != EINTR) return base::fail(base::last_system_error_text());
  }
}

// Milliseconds to wait in poll(2): -1 without a deadline, 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

enum class Stop : std::uint8_t { none, deadline, output_limit };

// Keeps the last `kept` bytes of what is appended, dropping the front in large pieces.
void append_tail(std::string& tail, bool& cut, const char* data, std::size_t size, std::size_t kept) {
  tail.append(data, size);
  if (tail.size() > kept && tail.size() - kept > kept) {  // over twice `kept`: keep the last `kept`
    tail.erase(0, tail.size() - kept);
    cut = true;
  }
}

void finish_tail(std::string& tail, bool& cut, std::size_t kept) {
  if (tail.size() > kept) {
    tail.erase(0, tail.size() - kept);
    cut = true;
  }
  if (!cut) return;
  // Never begin inside a UTF-8 character.
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  tail.erase(0, skip);
}

// Reads both pipes at once until both end, so a child filling one while we wait on the other
// never blocks for good; stops early at the deadline or past the output limit.
Result<Stop> drain(Descriptor& output, Descriptor& error, const ProcessLimits& limits,
                   const std::optional<Clock::time_point>& deadline, ProcessOutput& result) {
  std::array<char, 64 * 1024> buffer{};
  const std::size_t kept = limits.kept_error_bytes;
  while (output.open() || error.open()) {
    std::array<pollfd, 2> polled{};
    std::array<Descriptor*, 2> sources{};
    nfds_t count = 0;
    if (output.open()) {
      polled[count] = {output.get(), POLLIN, 0};
      sources[count++] = &output;
    }
    if (error.open()) {
      polled[count] = {error.get(), POLLIN, 0};
      sources[count++] = &error;
    }
    const int ready = ::poll(polled.data(), count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_system_error_text());
    }
    if (ready == 0 && passed(deadline)) return Stop::deadline;
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const bool is_output = sources[i] == &output;
      // Never more than one byte past the limit, so a flood is not read in whole.
      std::size_t want = buffer.size();
      if (is_output) {
        const std::size_t room =
            limits.max_output_bytes - std::min(limits.max_output_bytes, result.standard_output.size());
        want = std::min(want, room == std::numeric_limits<std::size_t>::max() ? room : room + 1);
      }
      const ssize_t got = ::read(polled[i].fd, buffer.data(), want);
      if (got > 0) {
        const auto size = static_cast<std::size_t>(got);
        if (!is_output) {
          append_tail(result.standard_error, result.standard_error_cut, buffer.data(), size, kept);
        } else if (result.standard_output.size() + size > limits.max_output_bytes) {
          return Stop::output_limit;
        } else {
          result.standard_output.append(buffer.data(), size);
        }
      } else if (got == 0) {
        sources[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return base::fail(base::last_system_error_text());
      }
    }
    // A child that never stops writing keeps poll(2) ready: the deadline is looked at here.
    if ((output.open() || error.open()) && passed(deadline)) return Stop::deadline;
  }
  return Stop::none;
}

Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(base::last_system_error_text());
  }
  return status;
}

// Waits for a child whose outputs have ended to exit, until the deadline: false when it is
// still running then. It is left unreaped either way, so its group can still be named.
Result<bool> exited_by(pid_t pid, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return exited(pid, true);
  const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const Descriptor exit_seen(pidfd);
  for (;;) {
    auto done = exited(pid, false);
    if (!done || *done) return done;
    if (passed(deadline)) return false;
    if (exit_seen.open()) {
      pollfd polled{exit_seen.get(), POLLIN, 0};
      (void)::poll(&polled, 1, poll_timeout(deadline));
    } else {
      // A kernel without pidfd_open(2) (before 5.3): look again shortly.
      ::usleep(static_cast<useconds_t>(std::min(poll_timeout(deadline), 10) * 1000));
    }
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kKiB = std::size_t{1} << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string ended_text(const std::string& program, Stop why, const ProcessLimits& limits) {
  const std::string name = std::filesystem::path(program).filename().string();
  if (why == Stop::deadline)
    return name + " did not finish within " + duration_text(limits.deadline) + " and was ended";
  return name + " wrote more than " + size_text(limits.max_output_bytes) + " of output and was ended";
}

}  // namespace

std::string ProcessOutput::status_text() const {
  if (exit_code) return "exit status: " + std::to_string(*exit_code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return "no exit status";
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (const int rc = start_child(argv, nullptr, pid); rc != 0) return base::fail(base::system_error_text(rc));
  auto reaper = base::spawn_named("velotra-reaper", [pid] { (void)reap(pid); });
  if (reaper) {
    reaper->detach();
  } else {
    // Without a thread of its own the child is still reaped, only later: by whoever waits
    // for any child, or at exit.
  }
  return {};
}

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessLimits& limits) {
  Pipe output;
  Pipe error;
  if (const int rc = make_pipe(output); rc != 0) return base::fail(base::system_error_text(rc));
  if (const int rc = make_pipe(error); rc != 0) return base::fail(base::system_error_text(rc));
  std::optional<Clock::time_point> deadline;
  if (limits.deadline.count() > 0) deadline = Clock::now() + limits.deadline;
  pid_t pid = 0;
  const Capture capture{output.write.get(), error.write.get()};
  if (const int rc = start_child(argv, &capture, pid); rc != 0) return base::fail(base::system_error_text(rc));
  RegisteredRun registered(pid);
  // Only the child may hold the write ends, or the reads would never see their end.
  output.write.reset();
  error.write.reset();

  ProcessOutput result;
  auto drained = drain(output.read, error.read, limits, deadline, result);
  std::optional<int> status;
  Stop stop = drained ? *drained : Stop::none;
  if (drained && stop == Stop::none) {
    auto waited = exited_by(pid, deadline);
    if (!waited) return base::fail(std::move(waited.error()));
    if (!*waited) stop = Stop::deadline;
  }
  if (stop != Stop::none || !drained) {
    // The child is not reaped yet, so its group's number still names its group alone.
    (void)::kill(-pid, SIGKILL);
    if (stop != Stop::none) result.ended_early = ended_text(argv.front(), stop, limits);
  }
  output.read.reset();
  error.read.reset();
  registered.release();
  auto reaped = reap(pid);
  if (!reaped) return base::fail(std::move(reaped.error()));
  status = *reaped;
  if (!drained) return base::fail(std::move(drained.error()));
  finish_tail(result.standard_error, result.standard_error_cut, limits.kept_error_bytes);
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  return result;
}

void end_tool_runs() {
  ToolRuns& runs = tool_runs();
  std::lock_guard lock(runs.mutex);
  for (const pid_t pid : runs.running) (void)::kill(-pid, SIGKILL);
}

}  // namespace platform
