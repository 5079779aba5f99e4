#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace velotra_desktop_lib::cloud {

enum class ConnectionStatus : std::uint8_t {
  Disconnected = 0,
  WaitingForBrowser = 1,
  Exchanging = 2,
  Connected = 3,
  Failed = 4,
};

std::string_view to_string(ConnectionStatus status);
void write_json(json::Writer& out, ConnectionStatus status);

// The link's mutable state; never written as JSON itself.
struct ConnectionState {
  ConnectionStatus status = ConnectionStatus::Disconnected;
  std::optional<std::string> pending_state;  // what the pairing callback must bring back
  std::optional<std::string> prefix;         // the token's display prefix, never the token
  std::optional<std::string> last_error;
  std::optional<std::string> target_project_id;
  std::optional<std::uint64_t> expected_revision;
};

// The state as the page sees it: the reply of the connection commands and the payload of
// "desktop-connection-updated".
struct DesktopConnectionSnapshot {
  ConnectionStatus status = ConnectionStatus::Disconnected;
  std::string api_base_url;  // always the configured origin
  std::optional<std::string> prefix;
  std::optional<std::string> last_error;
  std::optional<std::string> target_project_id;
  std::optional<std::uint64_t> expected_revision;
  friend bool operator==(const DesktopConnectionSnapshot&, const DesktopConnectionSnapshot&) = default;
};

void write_json(json::Writer& out, const DesktopConnectionSnapshot& snapshot);

DesktopConnectionSnapshot snapshot_from(const ConnectionState& state, std::string_view service_origin);

}  // namespace velotra_desktop_lib::cloud
