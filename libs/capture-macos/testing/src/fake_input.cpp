/*
 * Scripts input monitoring for tests: a fake tap source hands out taps that all share one State
 * with the monitor. Tests queue raw events, which each tap's run_slice delivers one per slice, and
 * they can fail, delay, block or hang tap creation and slices. Every change and every delivery
 * notifies one condition variable, so the wait_* helpers can block until taps appear or vanish,
 * events drain, a slice hangs or a slice of a given length is waiting. A recording sink logs the
 * converted inputs into a shared log that tests wait on.
 */
#include "capture_macos/fake_input.hpp"

#include <deque>
#include <thread>
#include <utility>

namespace capture_macos::fake {

struct FakeInputMonitoring::State {
  mutable std::mutex mutex;
  std::condition_variable changed;

  std::deque<RawInputEvent> inputs;
  // Counts events already popped whose callback has not returned, so a drained queue alone does
  // not mean delivery finished.
  std::size_t inputs_in_flight = 0;
  std::optional<std::string> tap_create_failure;
  std::optional<std::string> tap_attach_failure;
  milliseconds tap_delay{0};
  bool block_create = false;
  bool hang_slices = false;
  // Number of slices currently parked by hang_slices, for wait_tap_hung.
  std::size_t hung_slices = 0;
  std::size_t live_taps = 0;
  std::size_t taps_created = 0;
  std::size_t tap_enables = 0;
  bool give_wakers = false;
  // Holds the length of a slice that is waiting for input, so a test can tell a tap is idle with
  // that slice length.
  std::optional<milliseconds> waiting_slice;
};

namespace {

using Clock = std::chrono::steady_clock;

class FakeWaker final : public TapWaker {
 public:
  // Shares the State so that wake uses the same mutex and condition variable a waiting slice
  // sleeps on.
  explicit FakeWaker(std::shared_ptr<FakeInputMonitoring::State> state) : state_(std::move(state)) {}
  void wake() override {
    const std::lock_guard lock(state_->mutex);
    woken = true;
    state_->changed.notify_all();
  }
  // Once set, it stays set, so each later slice returns as soon as the queue is empty.
  bool woken = false;  // under the state's mutex

 private:
  std::shared_ptr<FakeInputMonitoring::State> state_;
};

class FakeInputTap final : public InputTap {
 public:
  // Whether a tap gets a waker is fixed when the tap is built; changing give_wakers later leaves
  // existing taps as they are.
  explicit FakeInputTap(std::shared_ptr<FakeInputMonitoring::State> state)
      : state_(std::move(state)), waker_(state_->give_wakers ? std::make_shared<FakeWaker>(state_) : nullptr) {}

  // Pairs with the increment in create_tap, and notifies so that wait_live_taps sees the tap go
  // away.
  ~FakeInputTap() override {
    const std::lock_guard lock(state_->mutex);
    --state_->live_taps;
    state_->changed.notify_all();
  }

  base::Result<void, std::string> attach() override {
    const std::lock_guard lock(state_->mutex);
    if (state_->tap_attach_failure) return base::fail(*state_->tap_attach_failure);
    return {};
  }

  void enable() override {
    const std::lock_guard lock(state_->mutex);
    ++state_->tap_enables;
  }

  // The hang check comes first, then queued input, then the timeout and wake check, so a queued
  // event is delivered even after the slice has expired. Each call delivers at most one event.
  // Time spent hung still counts against the deadline, because until is fixed on entry.
  void run_slice(milliseconds max, const std::function<void(const RawInputEvent&)>& on_event) override {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto until = Clock::now() + max;
    while (true) {
      if (s.hang_slices) {
        ++s.hung_slices;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.hang_slices; });
        --s.hung_slices;
        continue;
      }
      if (!s.inputs.empty()) {
        const RawInputEvent event = s.inputs.front();
        s.inputs.pop_front();
        ++s.inputs_in_flight;
        // The lock is dropped around the callback so the callback can call back into the fake, for
        // example queue_input, without deadlocking.
        lock.unlock();
        on_event(event);
        lock.lock();
        --s.inputs_in_flight;
        s.changed.notify_all();
        return;
      }
      if (Clock::now() >= until || (waker_ && waker_->woken)) return;
      s.waiting_slice = max;
      s.changed.notify_all();
      // After a timeout, a notify or a spurious wake, the loop rechecks hang, input, deadline and
      // wake in that order.
      s.changed.wait_until(lock, until);
      s.waiting_slice.reset();
    }
  }

  std::shared_ptr<TapWaker> waker() override { return waker_; }

 private:
  std::shared_ptr<FakeInputMonitoring::State> state_;
  std::shared_ptr<FakeWaker> waker_;
};

}  // namespace

FakeInputMonitoring::FakeInputMonitoring() : state_(std::make_shared<State>()) {}
FakeInputMonitoring::~FakeInputMonitoring() = default;

void FakeInputMonitoring::queue_input(const RawInputEvent& event) {
  const std::lock_guard lock(state_->mutex);
  state_->inputs.push_back(event);
  state_->changed.notify_all();
}

// Waits until the queue is empty and no callback is still running.
bool FakeInputMonitoring::wait_inputs_delivered(milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->inputs.empty() && state_->inputs_in_flight == 0; });
}

void FakeInputMonitoring::fail_tap_creation(std::optional<std::string> text) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_create_failure = std::move(text);
}

void FakeInputMonitoring::fail_tap_attach(std::optional<std::string> text) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_attach_failure = std::move(text);
}

void FakeInputMonitoring::set_tap_creation_delay(milliseconds delay) {
  const std::lock_guard lock(state_->mutex);
  state_->tap_delay = delay;
}

void FakeInputMonitoring::block_tap_creation(bool block) {
  const std::lock_guard lock(state_->mutex);
  state_->block_create = block;
  state_->changed.notify_all();
}

void FakeInputMonitoring::hang_tap_slices(bool hang) {
  const std::lock_guard lock(state_->mutex);
  state_->hang_slices = hang;
  state_->changed.notify_all();
}

bool FakeInputMonitoring::wait_tap_hung(milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->hung_slices > 0; });
}

void FakeInputMonitoring::give_tap_wakers(bool give) {
  const std::lock_guard lock(state_->mutex);
  state_->give_wakers = give;
}

bool FakeInputMonitoring::wait_tap_slice(milliseconds slice, milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->waiting_slice == slice; });
}

std::size_t FakeInputMonitoring::live_taps() const {
  const std::lock_guard lock(state_->mutex);
  return state_->live_taps;
}

std::size_t FakeInputMonitoring::taps_created() const {
  const std::lock_guard lock(state_->mutex);
  return state_->taps_created;
}

std::size_t FakeInputMonitoring::tap_enables() const {
  const std::lock_guard lock(state_->mutex);
  return state_->tap_enables;
}

bool FakeInputMonitoring::wait_live_taps(std::size_t count, milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->live_taps == count; });
}

base::Result<std::unique_ptr<InputTap>, std::string> FakeInputMonitoring::create_tap() {
  // The delay is read under the lock but slept without it, so tests can keep reconfiguring while a
  // creation is pending.
  milliseconds delay{0};
  {
    const std::lock_guard lock(state_->mutex);
    delay = state_->tap_delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);

  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->block_create; });
  // The failure is checked only after any block is lifted; a failed creation bumps neither
  // counter.
  if (state_->tap_create_failure) return base::fail(*state_->tap_create_failure);
  ++state_->taps_created;
  ++state_->live_taps;
  return std::make_unique<FakeInputTap>(state_);
}

// --- recording sink

RecordingSink::~RecordingSink() {
  // Marks the sink as dropped and notifies, so a test waiting on the shared log can see the sink
  // go away.
  const std::lock_guard lock(log_->mutex);
  log_->sink_dropped = true;
  log_->changed.notify_all();
}

bool RecordingSink::send(const Input& input) {
  const std::lock_guard lock(log_->mutex);
  // Once the receiver is gone, send records nothing and reports false.
  if (log_->receiver_gone) return false;
  log_->inputs.push_back(input);
  log_->changed.notify_all();
  return true;
}

bool wait_inputs(RecordingSink::Log& log, std::size_t count, milliseconds limit) {
  std::unique_lock lock(log.mutex);
  // Uses at least count, so extra inputs still satisfy the wait.
  return log.changed.wait_for(lock, limit, [&] { return log.inputs.size() >= count; });
}

}  // namespace capture_macos::fake
