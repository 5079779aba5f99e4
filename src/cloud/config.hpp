#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velotra_desktop_lib::cloud {

// Where the link reaches the web editor service. The shipped app uses the build settings
// alone; only test programs construct a config of their own.
struct CloudConfig {
  std::string service_origin;       // scheme and host (and port), no trailing slash
  std::string pairing_code_prefix;  // the six bytes in front of every pairing code
  // Test programs only: the CA file to trust instead of the system's, and leave to reach an
  // http://127.0.0.1 origin without TLS.
  std::optional<std::string> ca_file;
  bool allow_loopback_http = false;
  // Every request ends (as no reply) when its connection is not made within the connect
  // deadline, or when no byte of its body or its reply's moves for a whole stall window: a
  // stalled service ends it, a slow link that keeps moving does not.
  std::chrono::milliseconds connect_deadline{15'000};
  std::chrono::milliseconds stall_window{60'000};
  // The opener hands the sign-in page to the browser and is not waited for: a launch counts
  // as in flight until this long after the opener returns, and a begin_connection meanwhile
  // is answered from it.
  std::chrono::milliseconds browser_launch_window{3'000};
};

// The build settings of config/app.json.
CloudConfig shipped_cloud_config();

// Whether requests to the configured origin may go without TLS: only a test config's
// loopback origin.
bool plain_http_allowed(const CloudConfig& config);

}  // namespace velotra_desktop_lib::cloud
