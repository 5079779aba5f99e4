/*
 * Keeps secrets in a map guarded by one mutex. read and write first wait on a shared condition
 * variable while their hold flag is set, counting themselves as waiting. Only after they are let
 * go do they check the refusal, so a refusal set while they are held still applies when they are
 * released. remove is never held.
 */
#include "platform/memory_secret_store.hpp"

#include <utility>

namespace platform::fake {

Result<std::optional<std::string>> MemorySecretStore::read(std::string_view account) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // Both hold flags wake all waiters on this one condition variable. Each waiter rechecks only its
  // own flag, so letting writes go leaves held reads waiting.
  let_go_.wait(lock, [&] { return !holding_; });
  --waiting_;
  if (read_refusal_) return base::fail(*read_refusal_);
  const auto found = items_.find(account);
  // An account with nothing stored is a success with no value, not an error.
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

Result<void> MemorySecretStore::write(std::string_view account, std::string_view secret) {
  std::unique_lock lock(mutex_);
  ++waiting_writes_;
  let_go_.wait(lock, [&] { return !holding_writes_; });
  --waiting_writes_;
  if (write_refusal_) return base::fail(*write_refusal_);
  // Replaces any earlier secret of the account.
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

Result<void> MemorySecretStore::remove(std::string_view account) {
  const std::scoped_lock lock(mutex_);
  if (remove_refusal_) return base::fail(*remove_refusal_);
  const auto found = items_.find(account);
  // Unlike read, removing an account with nothing stored is an error.
  if (found == items_.end()) return base::fail(missing_secret_text(account));
  items_.erase(found);
  return {};
}

void MemorySecretStore::refuse_reads(std::optional<std::string> text) {
  const std::scoped_lock lock(mutex_);
  read_refusal_ = std::move(text);
}

void MemorySecretStore::refuse_writes(std::optional<std::string> text) {
  const std::scoped_lock lock(mutex_);
  write_refusal_ = std::move(text);
}

void MemorySecretStore::refuse_removes(std::optional<std::string> text) {
  const std::scoped_lock lock(mutex_);
  remove_refusal_ = std::move(text);
}

std::map<std::string, std::string, std::less<>> MemorySecretStore::items() const {
  const std::scoped_lock lock(mutex_);
  return items_;
}

void MemorySecretStore::hold_reads(bool held) {
  {
    const std::scoped_lock lock(mutex_);
    holding_ = held;
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  let_go_.notify_all();
}

void MemorySecretStore::hold_writes(bool held) {
  {
    const std::scoped_lock lock(mutex_);
    holding_writes_ = held;
  }
  let_go_.notify_all();
}

std::size_t MemorySecretStore::waiting_writes() const {
  const std::scoped_lock lock(mutex_);
  return waiting_writes_;
}

std::size_t MemorySecretStore::waiting_reads() const {
  const std::scoped_lock lock(mutex_);
  return waiting_;
}

}  // namespace platform::fake
