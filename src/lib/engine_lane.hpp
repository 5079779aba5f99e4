#pragma once

#include <functional>
#include <memory>

namespace velotra_desktop_lib {

// The page commands that take the desktop engine's locks run here, one at a time on a thread
// of their own. The capture manager lock serialises them anyway; a finalize that holds it
// while the worker drains a long backlog then holds this thread alone, and the command pool
// keeps every thread for the commands that need no engine lock. Held as application state.
class EngineLane {
 public:
  EngineLane();
  ~EngineLane();
  EngineLane(const EngineLane&) = delete;
  EngineLane& operator=(const EngineLane&) = delete;

  // Queues `task`; runs it on the calling thread when the lane has no thread. Nothing it
  // throws escapes.
  void spawn(std::function<void()> task);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velotra_desktop_lib
