#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::smart_capture {

// The menu bar's side of the status fan-out. May wait for the main thread, so it is never
// called while an engine lock is held.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void update_capture_status(SmartCaptureStatus status) = 0;
};

// The page's side: "smart-capture-updated" with a snapshot. Failures to deliver are the
// reporter's to drop.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  virtual void smart_capture_updated(const SmartCaptureSnapshot& snapshot) = 0;
};

// Time as the engine's waits see it: the commit spacing and the frame settling. Tests
// give a clock whose sleeps only move it forward.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration duration) = 0;
};

std::shared_ptr<EngineClock> real_clock();

// What the engine needs of the application: where its data lives, the capture backend,
// the file seam and the two reporters.
struct EngineContext {
  capture_macos::Backends backends;
  std::shared_ptr<platform::FileSystem> files;
  // The application data directory; the window shell resolves it.
  std::function<base::Result<std::filesystem::path, std::string>()> app_data_dir;
  // Offered to the picker so that the app's own windows are left out.
  std::string app_identifier;
  std::shared_ptr<StatusReporter> status;
  std::shared_ptr<PageEvents> events;
  std::shared_ptr<EngineClock> clock = real_clock();
};

using AppHandle = std::shared_ptr<const EngineContext>;

}  // namespace velotra_desktop_lib::smart_capture
