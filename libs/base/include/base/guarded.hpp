#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace base {

// Ends the process with the lock's text. A poisoned lock means a holder failed halfway
// through a change, so the guarded state can no longer be trusted.
[[noreturn]] void die_poisoned(std::string_view lock_text);

// A value behind a mutex that names itself. A holder that unwinds while holding the lock
// poisons it; the next attempt to lock ends the process with the lock text.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Lets go of the lock before the guard's scope ends (e.g. before a fan-out).
    void unlock() {
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
  };

  template <typename... Args>
  explicit Guarded(std::string_view lock_text, Args&&... args)
      : lock_text_(lock_text), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Lock lock() {
    Lock held(*this);
    if (poisoned_) die_poisoned(lock_text_);
    return held;
  }

  // For the one mutex whose state stays usable after a failed holder.
  [[nodiscard]] Lock lock_ignoring_poison() { return Lock(*this); }

  [[nodiscard]] std::string_view lock_text() const { return lock_text_; }

 private:
  std::string_view lock_text_;
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only while mutex_ is held
  T value_;
};

}  // namespace base
