#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_macos/backend/input.hpp"
#include "capture_macos/event_monitor.hpp"

namespace capture_macos::fake {

using std::chrono::milliseconds;

// A scripted input-monitoring service: its taps deliver the queued events. Thread-safe:
// the tap's thread and the test may use it at once.
class FakeInputMonitoring final : public InputMonitoring {
 public:
  FakeInputMonitoring();
  ~FakeInputMonitoring() override;
  FakeInputMonitoring(const FakeInputMonitoring&) = delete;
  FakeInputMonitoring& operator=(const FakeInputMonitoring&) = delete;

  void queue_input(const RawInputEvent& event);
  // True once every queued event has been handed to a running tap and handled.
  bool wait_inputs_delivered(milliseconds limit);
  void fail_tap_creation(std::optional<std::string> text);
  void fail_tap_attach(std::optional<std::string> text);
  void set_tap_creation_delay(milliseconds delay);
  void block_tap_creation(bool block);     // creation waits while blocked
  void hang_tap_slices(bool hang);         // slices ignore their time limit while hung
  bool wait_tap_hung(milliseconds limit);  // true once a slice is held by the hang
  void give_tap_wakers(bool give);         // taps made from now on can be woken
  // True once a tap waits for input in a slice `slice` long.
  bool wait_tap_slice(milliseconds slice, milliseconds limit);
  [[nodiscard]] std::size_t live_taps() const;
  [[nodiscard]] std::size_t taps_created() const;
  [[nodiscard]] std::size_t tap_enables() const;
  bool wait_live_taps(std::size_t count, milliseconds limit);

  // --- InputMonitoring
  base::Result<std::unique_ptr<InputTap>, std::string> create_tap() override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the taps, which may outlive this
};

// Records every input it is sent; can play a worker that has gone.
class RecordingSink final : public InputSink {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Input> inputs;
    bool receiver_gone = false;
    bool sink_dropped = false;
  };

  explicit RecordingSink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ~RecordingSink() override;
  bool send(const Input& input) override;

 private:
  std::shared_ptr<Log> log_;
};

// Waits until `log` holds at least `count` inputs.
bool wait_inputs(RecordingSink::Log& log, std::size_t count, milliseconds limit);

}  // namespace capture_macos::fake
