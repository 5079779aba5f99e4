/*
 * Turns the link's state into the JSON the page sees. to_string looks up a word by the enum's
 * numeric value, so kStatusWords must keep the order of ConnectionStatus, 0 Disconnected to 4
 * Failed. snapshot_from copies the page-visible fields of ConnectionState and leaves out
 * pending_state. It then adds the configured origin as apiBaseUrl.
 */
#include "cloud/connection.hpp"

#include <array>

#include "json/record.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

constexpr std::array<std::string_view, 5> kStatusWords = {"disconnected", "waiting-for-browser", "exchanging",
                                                          "connected", "failed"};

// The names and order given here are the JSON keys and key order of every snapshot written. Tests
// compare the payload text byte for byte, so reordering fields changes that text.
constexpr auto kSnapshot = json::record<DesktopConnectionSnapshot>(
    "struct DesktopConnectionSnapshot", json::field("status", &DesktopConnectionSnapshot::status),
    json::field("apiBaseUrl", &DesktopConnectionSnapshot::api_base_url),
    json::field("prefix", &DesktopConnectionSnapshot::prefix),
    json::field("lastError", &DesktopConnectionSnapshot::last_error),
    json::field("targetProjectId", &DesktopConnectionSnapshot::target_project_id),
    json::field("expectedRevision", &DesktopConnectionSnapshot::expected_revision));

}  // namespace

std::string_view to_string(ConnectionStatus status) { return kStatusWords[static_cast<std::size_t>(status)]; }

void write_json(json::Writer& out, ConnectionStatus status) { out.string(to_string(status)); }

void write_json(json::Writer& out, const DesktopConnectionSnapshot& snapshot) { kSnapshot.write(out, snapshot); }

DesktopConnectionSnapshot snapshot_from(const ConnectionState& state, std::string_view service_origin) {
  return DesktopConnectionSnapshot{state.status,     std::string(service_origin), state.prefix,
                                   state.last_error, state.target_project_id,     state.expected_revision};
}

}  // namespace velotra_desktop_lib::cloud
