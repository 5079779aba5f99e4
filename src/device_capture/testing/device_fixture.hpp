#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_capture/manager.hpp"
#include "platform/faulty_file_system.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib::device_capture::testing {

// A frame whose every pixel differs from its neighbours, so a misplaced copy shows.
inline capture_devices::DeviceFrame patterned_frame(std::uint32_t width, std::uint32_t height,
                                                    std::uint16_t rotation = 0) {
  capture_devices::DeviceFrame frame;
  frame.width = width;
  frame.height = height;
  frame.rotation = rotation;
  frame.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < frame.rgba.size(); ++i) frame.rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
  return frame;
}

// The device as the tools would report it: queued answers first, then the standing frame.
// Records every call. A held capture waits until it is let go; only the next one is held, so
// a capture that should never have started shows as a call instead of a wait.
class ScriptedDevice {
 public:
  using Answer = capture_devices::DeviceResult<capture_devices::DeviceFrame>;
  struct Call {
    capture_devices::DeviceTarget target;
    std::optional<std::string> custom_adb_path;
  };

  void queue(Answer answer) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(answer));
  }
  void set_frame(capture_devices::DeviceFrame frame) {
    std::lock_guard lock(mutex_);
    frame_ = std::move(frame);
  }
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_next_ = true;
  }
  // Waits (generously) until the held capture has begun.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  DeviceCapture capture() {
    return [this](const capture_devices::DeviceTarget& target, const std::optional<std::string>& adb) {
      std::unique_lock lock(mutex_);
      calls_.push_back({target, adb});
      if (std::exchange(hold_next_, false)) {
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
      }
      if (queued_.empty()) return Answer(frame_);
      Answer answer = std::move(queued_.front());
      queued_.pop_front();
      return answer;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> queued_;
  capture_devices::DeviceFrame frame_ = patterned_frame(30, 20);
  std::vector<Call> calls_;
  bool hold_next_ = false;
  bool holding_ = false;
};

inline capture_devices::DeviceTarget android_emulator() {
  return {"emulator-5554", "Pixel 8", capture_devices::DevicePlatform::Android,
          capture_devices::DeviceConnection::Emulator};
}

// The device engine on a scripted device and a clock that moves only when it sleeps, writing
// through the fault-injecting file system into a private directory.
struct DeviceFixture {
  DeviceFixture() {
    faulty = std::make_shared<platform::fake::FaultyFileSystem>(real);
    host.files = std::shared_ptr<platform::FileSystem>(faulty, faulty.get());
    host.app_data_dir = [dir = root]() -> base::Result<std::filesystem::path, std::string> { return dir; };
    host.status = recorder;
    host.events = recorder;
    engine.files = host.files;
    engine.app_data_dir = host.app_data_dir;
  }

  Fallible<SmartCaptureSnapshot> select(const capture_devices::DeviceTarget& target = android_emulator(),
                                        const std::optional<std::string>& adb = std::nullopt) {
    return select_device_capture_target(host, manager, target, adb);
  }
  Fallible<SmartCaptureSnapshot> start() { return start_device_capture(host, manager); }
  Fallible<SmartCaptureSnapshot> pause() { return pause_device_capture(host, manager); }
  Fallible<SmartCaptureSnapshot> resume() { return resume_device_capture(host, manager); }
  Fallible<SmartCaptureSnapshot> step() { return create_manual_device_step(host, manager); }
  Fallible<SmartCaptureSnapshot> finalize() { return finalize_device_capture(host, manager); }
  std::optional<SmartCaptureSnapshot> snapshot() { return device_capture_snapshot(manager); }

  [[nodiscard]] std::filesystem::path captures() const { return root / "captures"; }
  // The session directories under "captures", in no particular order.
  [[nodiscard]] std::vector<std::filesystem::path> sessions() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(captures())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(captures())) out.push_back(entry.path());
    return out;
  }

  test_tools::TempDir home{"velotra-device"};
  std::filesystem::path root = home.path();
  platform::LinuxFileSystem real;
  std::shared_ptr<platform::fake::FaultyFileSystem> faulty;
  std::shared_ptr<smart_capture::testing::Recorder> recorder = std::make_shared<smart_capture::testing::Recorder>();
  std::shared_ptr<smart_capture::testing::VirtualClock> clock =
      std::make_shared<smart_capture::testing::VirtualClock>();
  ScriptedDevice device;
  DeviceHost host;
  // The same files as the desktop engine sees them, for recovery.
  smart_capture::EngineContext engine;
  DeviceCaptureManager manager{device.capture(), clock};
};

}  // namespace velotra_desktop_lib::device_capture::testing
