#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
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

// What a waited-for child may take. A child runs in a process group of its own, so that
// when the runner ends it, whatever it started in that group ends with it.
struct ProcessLimits {
  // From the start until both outputs have ended and the child has exited; past it the
  // group is killed. Zero: no deadline.
  std::chrono::milliseconds deadline{0};
  // Standard output taken in; one byte more and the group is killed.
  std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
  // Standard error is read to its end, but only its last bytes are kept.
  std::size_t kept_error_bytes = std::numeric_limits<std::size_t>::max();
};

// How a waited-for child ended and what it wrote.
struct ProcessOutput {
  std::string standard_output;
  std::string standard_error;       // its last `kept_error_bytes` at most
  bool standard_error_cut = false;  // earlier bytes were dropped
  std::optional<int> exit_code;     // set when the child exited
  std::optional<int> signal;        // set when a signal ended it
  // Set when the runner ended the child itself, saying why: "adb did not finish within 20 s
  // and was ended", "adb wrote more than 1 MiB of output and was ended".
  std::optional<std::string> ended_early;
  [[nodiscard]] bool succeeded() const { return !ended_early && exit_code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  [[nodiscard]] std::string status_text() const;
};

// Runs a program and waits for it within `limits`: argv only (never a shell; `argv[0]` is
// looked up in PATH when it has no slash), standard input empty, both outputs read while it
// runs (no pipe deadlock), the program's environment and working directory, no descriptor
// of ours inherited. Answers the system error text when it cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessLimits& limits = {});

// Kills the process group of every run_process child still running: the app calls it as it
// quits, so that a tool that hung (and what it started) does not outlive the app. Detached
// children are left alone.
void end_tool_runs();

}  // namespace platform
