/*
 * Builds the shipped cloud config from the build settings, and decides whether a config may reach
 * its origin over plain HTTP. That holds only when the test flag is set and the origin is exactly
 * the loopback address, bare or followed by a colon and one or more digits.
 */
#include "cloud/config.hpp"

#include <string_view>

#include "velotra_config.hpp"

namespace velotra_desktop_lib::cloud {

CloudConfig shipped_cloud_config() {
  return CloudConfig{std::string(velotra_config::kServiceOrigin), std::string(velotra_config::kPairingCodePrefix),
                     std::nullopt, false};
}

bool plain_http_allowed(const CloudConfig& config) {
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  const std::string_view origin = config.service_origin;
  if (!config.allow_loopback_http || !origin.starts_with(kLoopback)) return false;
  // Only a port may follow: "http://127.0.0.1:1@elsewhere" names another host.
  const std::string_view rest = origin.substr(kLoopback.size());
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() == 1) return false;
  return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace velotra_desktop_lib::cloud
