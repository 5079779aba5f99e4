#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets.hpp"

namespace platform::fake {

// The keychain in memory, for tests of its users: items by account, nothing stored answered
// as the real store answers it, and each kind of call refused on demand. Thread-safe.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view account) override;
  Result<void> write(std::string_view account, std::string_view secret) override;
  Result<void> remove(std::string_view account) override;

  // From now on every call of that kind fails with `text` and changes nothing; std::nullopt
  // lets them through again.
  void refuse_reads(std::optional<std::string> text);
  void refuse_writes(std::optional<std::string> text);
  void refuse_removes(std::optional<std::string> text);

  // While held, reads wait until they are let go, as on a keychain that is slow to answer.
  void hold_reads(bool held);
  [[nodiscard]] std::size_t waiting_reads() const;
  // The same for writes, which are stored once let go.
  void hold_writes(bool held);
  [[nodiscard]] std::size_t waiting_writes() const;

  // What is stored, seen past any refusal.
  [[nodiscard]] std::map<std::string, std::string, std::less<>> items() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<std::string> read_refusal_;
  std::optional<std::string> write_refusal_;
  std::optional<std::string> remove_refusal_;
  std::condition_variable let_go_;
  bool holding_ = false;
  std::size_t waiting_ = 0;
  bool holding_writes_ = false;
  std::size_t waiting_writes_ = 0;
};

}  // namespace platform::fake
