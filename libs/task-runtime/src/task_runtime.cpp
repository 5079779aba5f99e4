#include "task_runtime/task_runtime.hpp"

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
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

namespace {

std::shared_ptr<TaskRuntime::State> start_lane(const char* thread_name, std::size_t threads) {
  auto state = std::make_shared<TaskRuntime::State>();
  auto ended = [](TaskRuntime::State& s) {
    {
      std::lock_guard lock(s.mutex);
      --s.running;
    }
    s.ended.notify_all();
  };
  for (std::size_t i = 0; i < threads; ++i) {
    {
      std::lock_guard lock(state->mutex);
      ++state->running;
    }
    // Each thread keeps the state alive: one left behind at exit still has its runtime.
    auto thread = base::spawn_named(thread_name, [state, ended] {
      state->io.run();
      ended(*state);
    });
    if (thread) {
      thread->detach();
    } else {
      ended(*state);
    }
  }
  return state;
}

void stop_lane(TaskRuntime::State& state, std::chrono::steady_clock::time_point until) {
  state.guard.reset();
  state.io.stop();
  std::unique_lock lock(state.mutex);
  state.ended.wait_until(lock, until, [&] { return state.running == 0; });
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t threads)
    : state_(start_lane("velotra-task-runtime", threads)),
      devices_(start_lane("velotra-devices", kDeviceThreads)),
      keyring_(start_lane("velotra-keyring", kKeyringThreads)),
      network_(start_lane("velotra-network", kNetworkThreads)),
      engine_(start_lane("velotra-engine", kEngineThreads)) {}

TaskRuntime::~TaskRuntime() {
  // A task still waiting for the user (an open picker) or on a tool's deadline must not hold
  // the app's exit.
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  for (const auto& lane : {state_, devices_, keyring_, network_, engine_}) stop_lane(*lane, until);
}

void TaskRuntime::spawn(std::function<void()> task, Lane lane) {
  State& state = lane == Lane::Devices   ? *devices_
                 : lane == Lane::Keyring ? *keyring_
                 : lane == Lane::Network ? *network_
                 : lane == Lane::Engine  ? *engine_
                                         : *state_;
  asio::post(state.io, [task = std::move(task)] {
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

}  // namespace task_runtime
