#pragma once

#include <chrono>
#include <thread>

namespace test_tools {

// Polls `done` until it holds or `within` has passed, looking once more when the time is up so
// that a slow machine's last chance counts. Answers whether it held; the test asserts on that.
template <typename Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds within = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace test_tools
