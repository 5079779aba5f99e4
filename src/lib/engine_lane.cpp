#include "lib/engine_lane.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/thread.hpp"

namespace velotra_desktop_lib {

namespace {
constexpr auto kStopWait = std::chrono::seconds(1);

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "an engine command failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "an engine command failed\n");
  }
}
}  // namespace

struct EngineLane::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool running = false;  // the thread is alive
  bool stopping = false;
  std::thread::id thread;
};

EngineLane::EngineLane() : state_(std::make_shared<State>()) {
  state_->running = true;
  // The thread keeps the state alive, so the lane may go from any thread, its own included.
  auto thread = base::spawn_named("velotra-engine-commands", [state = state_] {
    std::unique_lock lock(state->mutex);
    state->thread = std::this_thread::get_id();
    for (;;) {
      state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) break;
      std::function<void()> task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // what the task holds goes before the next one runs
      lock.lock();
    }
    state->running = false;
    state->changed.notify_all();
  });
  if (thread) {
    thread->detach();
  } else {
    state_->running = false;
  }
}

EngineLane::~EngineLane() {
  std::deque<std::function<void()>> dropped;  // released outside the lock
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->changed.notify_all();
  // A command still behind a finalize must not hold the app's exit for long.
  if (state_->thread == std::this_thread::get_id()) return;
  state_->changed.wait_for(lock, kStopWait, [&] { return !state_->running; });
}

void EngineLane::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running && !state_->stopping) {
      state_->queue.push_back(std::move(task));
      state_->changed.notify_all();
      return;
    }
  }
  run_guarded(task);
}

}  // namespace velotra_desktop_lib
