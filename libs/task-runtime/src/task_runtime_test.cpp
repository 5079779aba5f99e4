#include "task_runtime/task_runtime.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace task_runtime {
namespace {

// Tasks that wait on the outside fill their own lane; every other lane keeps its threads.
TEST(TaskRuntime, AFullLaneLeavesTheOthersTheirThreads) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int ran = 0;
  };
  TaskRuntime runtime;
  const Lane lanes[] = {Lane::Network, Lane::Devices, Lane::Keyring, Lane::Tasks};
  for (const Lane full : lanes) {
    SCOPED_TRACE(static_cast<int>(full));
    const auto gate = std::make_shared<Gate>();
    // More waiting tasks than any lane has threads.
    for (int i = 0; i < 8; ++i) {
      runtime.spawn(
          [gate] {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
          },
          full);
    }
    int others = 0;
    for (const Lane lane : lanes) {
      if (lane == full) continue;
      ++others;
      runtime.spawn(
          [gate] {
            std::lock_guard lock(gate->mutex);
            ++gate->ran;
            gate->changed.notify_all();
          },
          lane);
    }
    std::unique_lock lock(gate->mutex);
    EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->ran == others; }));
    gate->open = true;
    gate->changed.notify_all();
  }
}

std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

bool eventually(const std::function<bool()>& met) {
  for (int i = 0; i < 30'000; ++i) {
    if (met()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return met();
}

// A lane starts no thread until a task comes, then one more whenever every thread it has is
// busy, up to its number: four device tasks that each wait for all four to be running only
// end if the lane grew to four, and four more waiting behind them start no fifth.
TEST(TaskRuntime, ALaneStartsItsThreadsAsItsTasksNeedThemUpToItsNumber) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
  };
  // Threads of another test's runtime may still be ending.
  ASSERT_TRUE(eventually([] {
    for (const char* name :
         {"velotra-task-ru", "velotra-devices", "velotra-network", "velotra-keyring", "velotra-engine"}) {
      if (threads_named(name) != 0) return false;
    }
    return true;
  }));
  TaskRuntime runtime;
  EXPECT_EQ(threads_named("velotra-devices"), 0u);
  EXPECT_EQ(threads_named("velotra-task-ru"), 0u);

  const auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 8; ++i) {
    runtime.spawn(
        [gate] {
          std::unique_lock lock(gate->mutex);
          ++gate->running;
          gate->changed.notify_all();
          gate->changed.wait(lock, [&] { return gate->running >= 4; });
        },
        Lane::Devices);
  }
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->running == 8; }));
  }
  EXPECT_EQ(threads_named("velotra-devices"), 4u);
  EXPECT_EQ(threads_named("velotra-network"), 0u);
}

}  // namespace
}  // namespace task_runtime
