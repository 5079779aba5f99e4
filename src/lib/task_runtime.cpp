/*
 * Runs posted tasks on a fixed number of detached threads that all call run on one io_context,
 * kept in a State each thread co-owns. The constructor raises a running count per thread and
 * lowers it when that thread's run returns or when the thread could not be spawned. The destructor
 * drops the work guard, stops the context and waits at most kStopWait for the count to reach zero.
 * Every task posted through spawn has its exceptions caught and printed to stderr.
 */
#include "lib/task_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace velotra_desktop_lib {

namespace asio = boost::asio;

namespace {
// Upper bound on how long the destructor waits for the threads to finish.
constexpr auto kStopWait = std::chrono::seconds(1);
}

struct TaskRuntime::State {
  asio::io_context io;
  // Keeps run from returning while the queue is empty; optional so the destructor can drop it with
  // reset.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  std::mutex mutex;
  std::condition_variable ended;
  // Threads counted as started whose run has not yet returned, guarded by mutex.
  std::size_t running = 0;
};

TaskRuntime::TaskRuntime(std::size_t threads) : state_(std::make_shared<State>()) {
  auto ended = [](State& state) {
    {
      std::lock_guard lock(state.mutex);
      --state.running;
    }
    state.ended.notify_all();
  };
  for (std::size_t i = 0; i < threads; ++i) {
    {
      // Counted before the thread exists, so its decrement can never come before its increment.
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    // Each thread keeps the state alive: one left behind at exit still has its runtime.
    auto thread = base::spawn_named("velotra-task-runtime", [state = state_, ended] {
      state->io.run();
      ended(*state);
    });
    if (thread) {
      thread->detach();
    } else {
      // A thread that failed to spawn is counted down at once, so the destructor never waits for
      // it.
      ended(*state_);
    }
  }
}

TaskRuntime::~TaskRuntime() {
  state_->guard.reset();
  state_->io.stop();
  // A task still waiting for the user (an open picker) must not hold the app's exit.
  std::unique_lock lock(state_->mutex);
  // Returns after one second even if threads are still running; those threads keep State alive
  // through their own shared_ptr.
  state_->ended.wait_for(lock, kStopWait, [&] { return state_->running == 0; });
}

void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(state_->io, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a runtime task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a runtime task failed\n");
    }
  });
}

asio::io_context& TaskRuntime::io() { return state_->io; }

}  // namespace velotra_desktop_lib
