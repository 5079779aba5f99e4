#pragma once

#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace platform {

// Starts a program with its arguments, never through a shell: `argv[0]` is looked up in
// PATH when it has no slash. The child inherits the standard streams, the environment and
// the working directory, and is reaped in the background once it exits; nobody waits for
// it. Answers the system error text when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace platform
