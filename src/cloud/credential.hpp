#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/config.hpp"

namespace json {
class Writer;
}

namespace platform {
class SecretStore;
}

namespace velotra_desktop_lib::cloud {

// The keychain account of the credential; the service is the application identifier.
inline constexpr std::string_view kCredentialAccount = "cloud-api-token";

// The keychain item's value: compact JSON in this key order.
struct StoredCredential {
  std::string api_base_url;
  std::string api_token;
  std::string prefix;
  friend bool operator==(const StoredCredential&, const StoredCredential&) = default;
};

void write_json(json::Writer& out, const StoredCredential& credential);

// The stored credential, usable only for the configured origin: one kept for another origin,
// or with a token or prefix that could not go into a header, counts as none.
base::Result<StoredCredential, CloudError> read_credential(platform::SecretStore& secrets, const CloudConfig& config);

base::Result<void, CloudError> write_credential(platform::SecretStore& secrets, const StoredCredential& credential);

// Bytes 0x20 to 0x7E only: what may go into a header line as it is.
bool is_printable_ascii(std::string_view text);

// Reads a JSON object whose `keys` are required texts (other keys are ignored), in the
// JSON reader's words but never quoting a value or any other byte of `text`: the texts read
// here are service replies and keychain items, which carry tokens. `name` names the record
// ("struct StoredCredential").
// The values come back in the order of `keys`.
base::Result<std::vector<std::string>, std::string> read_text_record(std::string_view text, std::string_view name,
                                                                     std::span<const std::string_view> keys);

}  // namespace velotra_desktop_lib::cloud
