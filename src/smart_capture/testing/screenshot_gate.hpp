#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "capture_macos/fake_screen_capture.hpp"

namespace velotra_desktop_lib::smart_capture::testing {

// Holds every screenshot of the scripted backend while closed. A step commit takes its
// screenshots with the session lock held, so a closed gate keeps the worker inside a commit,
// as a long backlog of steps does.
class ScreenshotGate {
 public:
  capture_macos::fake::FrameGenerator generator() {
    return [state = state_](const capture_macos::StreamConfiguration& config,
                            std::size_t) -> base::Result<capture_macos::Screenshot, std::string> {
      {
        std::unique_lock lock(state->mutex);
        ++state->waiting;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->open; });
        --state->waiting;
      }
      return capture_macos::Screenshot{config.width, config.height,
                                       capture_macos::fake::pattern_pixels(config.width, config.height, 0)};
    };
  }
  void close() { set(false); }
  void open() { set(true); }
  // Waits (generously) until a screenshot is held.
  bool wait_held() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->waiting > 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;
  };
  void set(bool open) {
    std::lock_guard lock(state_->mutex);
    state_->open = open;
    state_->changed.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Opens the gate when the scope ends, so that a failed check cannot leave the worker held.
struct OpenAtExit {
  ScreenshotGate& gate;
  ~OpenAtExit() { gate.open(); }
};

}  // namespace velotra_desktop_lib::smart_capture::testing
