#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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
  if ((rc = posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return rc;
  }

  // glibc's posix_spawn reports a failed exec (a missing program) as its own result, and
  // never hands a file it cannot execute to a shell.
  return posix_spawnp(&pid, args.front(), setup.actions(), setup.attributes(), args.data(), environ);
}

// Reads both pipes to their ends at once, so a child filling one while we wait on the other
// never blocks for good.
Result<void> drain(Descriptor& output, Descriptor& error, ProcessOutput& result) {
  std::array<char, 64 * 1024> buffer{};
  while (output.open() || error.open()) {
    std::array<pollfd, 2> polled{};
    std::array<Descriptor*, 2> sources{};
    std::array<std::string*, 2> sinks{};
    nfds_t count = 0;
    if (output.open()) {
      polled[count] = {output.get(), POLLIN, 0};
      sources[count] = &output;
      sinks[count++] = &result.standard_output;
    }
    if (error.open()) {
      polled[count] = {error.get(), POLLIN, 0};
      sources[count] = &error;
      sinks[count++] = &result.standard_error;
    }
    if (::poll(polled.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_system_error_text());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        sources[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return base::fail(base::last_system_error_text());
      }
    }
  }
  return {};
}

Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(base::last_system_error_text());
  }
  return status;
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

Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
  Pipe output;
  Pipe error;
  if (const int rc = make_pipe(output); rc != 0) return base::fail(base::system_error_text(rc));
  if (const int rc = make_pipe(error); rc != 0) return base::fail(base::system_error_text(rc));
  pid_t pid = 0;
  const Capture capture{output.write.get(), error.write.get()};
  if (const int rc = start_child(argv, &capture, pid); rc != 0) return base::fail(base::system_error_text(rc));
  // Only the child may hold the write ends, or the reads would never see their end.
  output.write.reset();
  error.write.reset();

  ProcessOutput result;
  auto drained = drain(output.read, error.read, result);
  // On a failed read the child is still reaped: closing our ends first ends a writer on the
  // broken pipe instead of leaving it blocked on a full one.
  output.read.reset();
  error.read.reset();
  auto status = reap(pid);
  if (!drained) return base::fail(std::move(drained.error()));
  if (!status) return base::fail(std::move(status.error()));
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) result.signal = WTERMSIG(*status);
  return result;
}

}  // namespace platform
