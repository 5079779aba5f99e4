#include "platform/openssl_init.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/digest.hpp"
#include "platform/uuid.hpp"

namespace platform {
namespace {

// The app exits while detached threads still hash (an upload) or draw random bytes (the
// companion's first token): OpenSSL's own clean-up at exit freed what they used, and the exit
// ended in a crash about one time in four.
TEST(OpenSsl, AnExitWhileThreadsHashAndDrawRandomBytesEndsCleanly) {
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> started{0};
      const std::vector<std::uint8_t> bytes(64 * 1024, 7);
      for (int i = 0; i < 4; ++i) {
        std::thread([&started, &bytes] {
          bool counted = false;
          for (;;) {
            if (!new_uuid_v4() || !sha256(bytes)) _exit(3);
            if (!counted) {
              counted = true;
              started.fetch_add(1);
            }
          }
        }).detach();
      }
      while (started.load() < 4) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

}  // namespace
}  // namespace platform
