#pragma once

#include <chrono>

namespace capture_macos {

// Bounded calls: every backend method that takes a Deadline must answer by then. A screen
// query that runs out of time answers an error text; an accessibility or permission query
// answers nothing (false, no element, no value). The engine makes some of these calls while
// it holds its session lock, so a backend that cannot answer in time must give up, not wait.
using Deadline = std::chrono::steady_clock::time_point;

}  // namespace capture_macos
