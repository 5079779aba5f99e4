#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"

namespace base {

// An unbounded channel with many senders and one receiver. Sending never blocks; it fails,
// handing the message back, once the receiver is gone. The receiver sees the channel
// closed once every sender is gone and the queue is drained.
namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // The message comes back when the receiver has gone.
  Result<void, T> send(T message) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return fail(std::move(message));
    state_->queue.push_back(std::move(message));
    state_->ready.notify_one();
    return {};
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

enum class RecvStatus { Message, Timeout, Closed };

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;  // released outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }

  // Waits at most `timeout` for the next message.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(state_->mutex);
    const bool woke =
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return RecvStatus::Message;
    }
    return woke ? RecvStatus::Closed : RecvStatus::Timeout;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace base
