#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace task_runtime {

// Where commands that wait on the outside run, each kind on threads of its own, so that
// however long one waits it holds none of the command pool's threads (which the quick
// commands, the snapshots and the quit guard need) and none of another kind's.
enum class Lane : std::uint8_t {
  Tasks,    // the page's task commands: pickers that wait for the user
  Devices,  // the device commands: adb, simctl and PlistBuddy, each run within its deadline
  Keyring,  // the commands that ask the Secret Service, which may wait for an unlock prompt
  Network,  // the upload and the pairing exchange, each request within its deadlines
  Engine,   // the commands that take the desktop engine's locks, one at a time
};

// The shared asynchronous runtime: the command tasks that wait for the user (pickers) or
// the network run here, never on the command pool or the main thread, and so do the commands
// that wait on a device or the keyring, each lane on threads of its own. Held as application
// state for the app's whole run.
class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t threads = 4);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on one of the lane's threads, started when every thread it has is busy, up to
  // the lane's number. Nothing it throws escapes.
  void spawn(std::function<void()> task, Lane lane = Lane::Tasks);

  struct State;  // one lane's threads and queue

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> devices_;
  std::shared_ptr<State> keyring_;
  std::shared_ptr<State> network_;
  std::shared_ptr<State> engine_;
};

}  // namespace task_runtime
