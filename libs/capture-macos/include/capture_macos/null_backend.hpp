#pragma once

#include <memory>
#include <string>

#include "capture_macos/backend.hpp"

namespace capture_macos {

// The backend chosen when no real one can serve: every capability answers that it is
// unavailable, carrying `reason`, and every consent is missing.
std::shared_ptr<Backend> make_null_backend(std::string reason);

}  // namespace capture_macos
