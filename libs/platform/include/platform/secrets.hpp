#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace platform {

// The user's keychain: one generic secret per (service, account), the service being the
// application identifier. Secrets never reach a log line or an error text.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret's bytes. A missing item is an error like any other keychain failure; its text
  // says that no item was found.
  virtual Result<std::string> read(std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual Result<void> write(std::string_view account, std::string_view secret) = 0;
  // Deletes the item; a missing item is an error.
  virtual Result<void> remove(std::string_view account) = 0;
};

// The Secret Service (libsecret) of the session bus; never a plaintext fallback. Without a
// Secret Service every call fails with its text. A locked keychain may ask the user to
// unlock it; refused, the call fails. Safe to use from several threads at once.
std::shared_ptr<SecretStore> secret_service_store(std::string service);

// "no keychain item for cloud-api-token": what every store answers for a missing item, so
// that a fake and the real store cannot drift apart.
std::string missing_secret_text(std::string_view account);

}  // namespace platform
