#include "task_runtime/task_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace task_runtime {

namespace asio = boost::asio;

namespace {
constexpr auto kStopWait = std::chrono::seconds(1);
// Session commands run one at a time, listings beside them: a hung capture and a few hung
// listings (the page asks again on every focus) each wait out their deadline here, beside a
// thread left for the refusals.
constexpr std::size_t kDeviceThreads = 4;
constexpr std::size_t kKeyringThreads = 2;
// An upload and a pairing exchange at once; more wait their turn.
constexpr std::size_t kNetworkThreads = 2;
// The capture manager lock serialises the engine's commands anyway; a finalize that holds it
// while the worker drains a long backlog then holds this thread alone, and the command pool
// keeps every thread for the commands that need no engine lock.
constexpr std::size_t kEngineThreads = 1;
}  // namespace

struct TaskRuntime::State {
  State(const char* name, std::size_t most) : thread_name(name), most_threads(most) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  const char* const thread_name;
  const std::size_t most_threads;
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;  // threads started that have not ended
  std::size_t started = 0;
  std::size_t unfinished = 0;  // tasks posted that have not ended
};

namespace {

void thread_ended(TaskRuntime::State& s) {
  {
    std::lock_guard lock(s.mutex);
    --s.running;
  }
  s.ended.notify_all();
}

// A lane's threads start as its tasks need them, never more than it has: most lanes wait
// for nothing most of the time, and every thread started before the window is time the
// window waits for.
void add_thread_if_all_busy(const std::shared_ptr<TaskRuntime::State>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->unfinished <= state->started || state->started == state->most_threads) return;
    ++state->started;
    ++state->running;
  }
  // Each thread keeps the state alive: one left behind at exit still has its runtime.
  auto thread = base::spawn_named(state->thread_name, [state] {
    state->io.run();
    thread_ended(*state);
  });
  if (thread) {
    thread->detach();
  } else {
    // The lane's threads so far take its tasks in turn; the next task tries again.
    std::fprintf(stderr, "a runtime thread of %s did not start: %s\n", state->thread_name, thread.error().c_str());
    std::lock_guard lock(state->mutex);
    --state->started;
    --state->running;
  }
}

std::shared_ptr<TaskRuntime::State> make_lane(const char* thread_name, std::size_t threads) {
  return std::make_shared<TaskRuntime::State>(thread_name, std::max<std::size_t>(threads, 1));
}

void stop_lane(TaskRuntime::State& state, std::chrono::steady_clock::time_point until) {
  state.guard.reset();
  state.io.stop();
  std::unique_lock lock(state.mutex);
  state.ended.wait_until(lock, until, [&] { return state.running == 0; });
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t threads)
    : state_(make_lane("velotra-task-runtime", threads)),
      devices_(make_lane("velotra-devices", kDeviceThreads)),
      keyring_(make_lane("velotra-keyring", kKeyringThreads)),
      network_(make_lane("velotra-network", kNetworkThreads)),
      engine_(make_lane("velotra-engine", kEngineThreads)) {}

TaskRuntime::~TaskRuntime() {
  // A task still waiting for the user (an open picker) or on a tool's deadline must not hold
  // the app's exit.
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  for (const auto& lane : {state_, devices_, keyring_, network_, engine_}) stop_lane(*lane, until);
}

void TaskRuntime::spawn(std::function<void()> task, Lane lane) {
  const std::shared_ptr<State>& state = lane == Lane::Devices   ? devices_
                                        : lane == Lane::Keyring ? keyring_
                                        : lane == Lane::Network ? network_
                                        : lane == Lane::Engine  ? engine_
                                                                : state_;
  {
    std::lock_guard lock(state->mutex);
    ++state->unfinished;
  }
  asio::post(state->io, [task = std::move(task), &lane_state = *state] {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a runtime task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "a runtime task failed\n");
    }
    std::lock_guard lock(lane_state.mutex);
    --lane_state.unfinished;
  });
  add_thread_if_all_busy(state);
}

}  // namespace task_runtime
