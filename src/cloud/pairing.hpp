#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/config.hpp"
#include "cloud/credential.hpp"

namespace velotra_desktop_lib::cloud {

// The reply of a successful exchange; other keys are ignored.
struct ExchangeResponse {
  std::string api_token;
  std::string prefix;
};

// The reply's body read as an ExchangeResponse, or the decoding message. A token or prefix
// that is not printable ASCII is refused: both go into headers and texts later.
base::Result<ExchangeResponse, std::string> read_exchange_response(std::string_view body);

// POST {origin}/api/recorder/pair with {"client":"desktop","pairingCode":code} on a client
// of its own; the credential for the configured origin, or the message of the failure.
base::Result<StoredCredential, std::string> exchange_pairing_code(const CloudConfig& config, std::string_view code);

}  // namespace velotra_desktop_lib::cloud
