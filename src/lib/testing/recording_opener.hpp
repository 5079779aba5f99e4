/*
 * A test opener that logs each reveal and open_url as a text line under a mutex, or returns the
 * set failure text instead of logging it.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace velotra_desktop_lib::testing {

// Records what would have been handed to the desktop; fails every call while `failure` is set.
class RecordingOpener final : public platform::Opener {
 public:
  platform::Result<void> reveal(const platform::Path& file) override { return note("reveal " + file.string()); }
  platform::Result<void> open_url(const std::string& url) override { return note("open " + url); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Passing nullopt clears the failure, so later calls are recorded again.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 private:
  platform::Result<void> note(std::string call) {
    std::lock_guard lock(mutex_);
    // A failing call leaves no entry in calls_.
    if (failure_) return base::fail(*failure_);
    calls_.push_back(std::move(call));
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> failure_;
};

}  // namespace velotra_desktop_lib::testing
