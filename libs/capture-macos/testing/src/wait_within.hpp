#pragma once

#include <chrono>
#include <thread>

#include "capture_macos/backend/deadline.hpp"

namespace capture_macos::fake::detail {

// Sleeps for `delay` if the deadline allows it; otherwise until the deadline, answering
// false: the backend gave up in time, as a real one must.
inline bool wait_within(std::chrono::milliseconds delay, Deadline deadline) {
  if (delay.count() <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + delay;
  if (until <= deadline) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::this_thread::sleep_until(deadline);
  return false;
}

}  // namespace capture_macos::fake::detail
