#include "platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/system_error.hpp"
#include "base/thread.hpp"

extern char** environ;

namespace platform {

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return base::fail(base::system_error_text(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (a missing program) as its own result.
  const int rc = posix_spawnp(&pid, args.front(), nullptr, nullptr, args.data(), environ);
  if (rc != 0) return base::fail(base::system_error_text(rc));
  auto reaper = base::spawn_named("velotra-reaper", [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) {
    reaper->detach();
  } else {
    // Without a thread of its own the child is still reaped, only later: by whoever waits
    // for any child, or at exit.
  }
  return {};
}

}  // namespace platform
