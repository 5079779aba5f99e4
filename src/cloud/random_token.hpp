#pragma once

#include <string>

#include "base/result.hpp"

namespace velotra_desktop_lib::cloud {

// Two new random version-4 UUIDs in simple form, joined: 64 characters of 0-9 and a-f.
// Fails only when the system's random source does.
base::Result<std::string, std::string> random_token();

}  // namespace velotra_desktop_lib::cloud
