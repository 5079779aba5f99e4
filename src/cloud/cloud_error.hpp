#pragma once

#include <string>

namespace json {
class Writer;
}

namespace velotra_desktop_lib::cloud {

// The error record of the cloud commands and of the commands that open editor links and
// read manifests back: {"code", "message", "retryable"}.
struct CloudError {
  std::string code;
  std::string message;
  bool retryable = false;

  // "local_io_failed": a file, keychain or JSON failure, or a request that could not be built.
  static CloudError io(std::string message);
  // "network_unavailable": the HTTPS client's transport failure.
  static CloudError network(std::string message);

  friend bool operator==(const CloudError&, const CloudError&) = default;
};

void write_json(json::Writer& out, const CloudError& error);

}  // namespace velotra_desktop_lib::cloud
