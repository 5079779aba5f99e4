/*
 * Exercises the lock wrapper: locking serialises writers and an early unlock() releases; a holder
 * left by an exception poisons the lock so the next lock() aborts with the lock's text;
 * lock_ignoring_poison() still gives access; and a lock taken and released while an exception is
 * already in flight is not poisoned.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Guarded, SerialisesWritersAndUnlocksEarly) {
  base::Guarded<int> counter("counter lock", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each ++ runs under its own lock, so 4 threads times 1000 increments must total 4000.
      for (int i = 0; i < 1000; ++i) ++*counter.lock();
    });
  }
  for (auto& t : threads) t.join();
  auto held = counter.lock();
  EXPECT_EQ(*held, 4000);
  held.unlock();
  EXPECT_EQ(*counter.lock(), 4000);  // would deadlock had unlock() not released it
}

TEST(GuardedDeathTest, HolderThatUnwindsPoisonsTheLock) {
  EXPECT_DEATH(
      {
        base::Guarded<std::string> state("smart session lock", "x");
        try {
          auto held = state.lock();
          held->append("half");
          throw std::runtime_error("fail midway");
        } catch (const std::runtime_error&) {
        }
        (void)state.lock();
      },
      "smart session lock");
}

TEST(Guarded, IgnoringPoisonKeepsTheStateUsable) {
  base::Guarded<int> status("menu bar status", 1);
  try {
    auto held = status.lock_ignoring_poison();
    *held = 2;
    throw std::runtime_error("fail");
  } catch (const std::runtime_error&) {
  }
  // The write made before the throw survives.
  EXPECT_EQ(*status.lock_ignoring_poison(), 2);
}

TEST(Guarded, UnwindingThroughAnUnrelatedLockDoesNotPoison) {
  base::Guarded<int> value("value lock", 0);
  try {
    try {
      throw std::runtime_error("outer");
    } catch (...) {
      // Taken and released cleanly while an exception is in flight.
      *value.lock() = 5;
      throw;
    }
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*value.lock(), 5);
}

}  // namespace
