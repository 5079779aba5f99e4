#include "task_runtime/task_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace task_runtime
