#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/manager.hpp"

namespace velotra_desktop_lib::testing {

// The application as the link sees it, recording: each event with whether the link's lock
// was held while it went out, each call to show the main window, and the spawned tasks,
// which run only when the test starts them.
class RecordingLinkApp final : public cloud::LinkApp {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool under_lock = false;
  };

  explicit RecordingLinkApp(std::optional<cloud::DesktopCloudManager> watched = std::nullopt)
      : watched_(std::move(watched)) {}
  RecordingLinkApp(const RecordingLinkApp&) = delete;
  RecordingLinkApp& operator=(const RecordingLinkApp&) = delete;
  ~RecordingLinkApp() override { join_tasks(); }

  void emit(std::string_view event, std::string payload_json) override {
    const bool under_lock = watched_ && watched_->lock_held_here();
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json), under_lock});
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_;
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(task));
  }

  // Starts every task spawned so far, each on a thread of its own; answers how many.
  std::size_t start_tasks() {
    std::lock_guard lock(mutex_);
    const std::size_t n = pending_.size();
    for (auto& task : pending_) threads_.emplace_back(std::move(task));
    pending_.clear();
    return n;
  }
  // Waits for the started tasks.
  void join_tasks() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Drops the tasks never started. A task holds the app it was spawned from, so one left
  // pending would keep both alive.
  void discard_pending_tasks() {
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
  }
  // start_tasks, then join_tasks.
  std::size_t run_tasks() {
    const std::size_t n = start_tasks();
    join_tasks();
    return n;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.payload);
    return out;
  }
  int shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::size_t pending_tasks() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  std::optional<cloud::DesktopCloudManager> watched_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  int shown_ = 0;
  std::vector<std::function<void()>> pending_;
  std::vector<std::thread> threads_;
};

}  // namespace velotra_desktop_lib::testing
