#pragma once

#include <chrono>
#include <string>

namespace platform {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "2026-12-15T12:00:00Z", with the fraction of the second only when it is
// not zero and without its trailing zeros ("2026-12-15T12:00:00.12Z"); never an offset.
std::string timestamp(WallTime at);

// timestamp of the real-time clock now.
std::string timestamp();

}  // namespace platform
