#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace velotra_desktop_lib {

// The shared asynchronous runtime: the command tasks that wait for the user (pickers) or
// the network run here, never on the command pool or the main thread. Held as application
// state for the app's whole run.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on one of the runtime's threads. Nothing it throws escapes.
  void spawn(std::function<void()> task);

  boost::asio::io_context& io();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velotra_desktop_lib
