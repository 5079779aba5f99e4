#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

namespace platform {

// Starts a program with its arguments, never through a shell: `argv[0]` is looked up in
// PATH when it has no slash. The child inherits the standard streams, the environment and
// the working directory, and is reaped in the background once it exits; nobody waits for
// it. Answers the system error text when the program cannot be started.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// How a waited-for child ended and everything it wrote.
struct ProcessOutput {
  std::string standard_output;
  std::string standard_error;
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  [[nodiscard]] bool succeeded() const { return exit_code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string status_text() const;
};

// Runs a program and waits for it, with no time-out: argv only (never a shell; `argv[0]` is
// looked up in PATH when it has no slash), standard input empty, both outputs read in full
// while it runs (no pipe deadlock), the program's environment and working directory, no
// descriptor of ours inherited. Answers the system error text when it cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv);

}  // namespace platform
