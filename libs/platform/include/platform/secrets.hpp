#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace platform {

// The user's keychain: one generic secret per (service, account), the service being the
// application identifier. Secrets never reach a log line or an error text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes, or std::nullopt when nothing is stored for the account. Only the
  // keychain's own answer says so: a locked item, a missing Secret Service or a call cut
  // short is an error, since it says nothing of what is stored.
  virtual Result<std::optional<std::string>> read(std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual Result<void> write(std::string_view account, std::string_view secret) = 0;
  // Deletes the item; a missing item is an error.
  virtual Result<void> remove(std::string_view account) = 0;
};

// How long a call may wait for the Secret Service before it fails with
// secret_timeout_text. A write or a delete may wait for a prompt the user is answering; a
// read made before the window exists must not hold it back for long.
struct SecretDeadlines {
  std::chrono::milliseconds read{60'000};
  std::chrono::milliseconds change{60'000};  // a write or a delete
};
inline constexpr std::chrono::milliseconds kStartupReadDeadline{3'000};

// The Secret Service (libsecret) of the session bus; never a plaintext fallback. Without a
// Secret Service every call fails with its text. A locked keychain may ask the user to
// unlock it; refused, the call fails. Every call ends within its deadline, however silent
// the service: one that has not ended by then is cancelled (a prompt is dismissed) and
// fails. Calls run one at a time, the deadline counting from the call. Safe to use from
// several threads at once.
std::shared_ptr<SecretStore> secret_service_store(std::string service, SecretDeadlines deadlines = {});

// "no keychain item for cloud-api-token": the error of a remove with nothing to delete, and
// the text of a caller that counts a missing item as a failure. Every store words it alike,
// so that a fake and the real store cannot drift apart.
std::string missing_secret_text(std::string_view account);

// "the keychain did not answer within 60 s": a call that was cut short. It says nothing of
// what is stored.
std::string secret_timeout_text(std::chrono::milliseconds deadline);

}  // namespace platform
