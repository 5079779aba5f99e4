#pragma once

#include <string>

#include "capture_macos/backend.hpp"

namespace capture_macos {

// The backends chosen when no real one can serve: every capability answers that it is
// unavailable, carrying `reason`, and every consent is missing.
Backends make_null_backends(std::string reason);

}  // namespace capture_macos
