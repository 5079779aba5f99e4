#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velotra_desktop_lib::cloud {

// The texts a refused link leaves as the connection's last error.
inline constexpr std::string_view kUnparsableLink = "연결 URL이 올바르지 않습니다.";
inline constexpr std::string_view kNotPairingCallback = "Velotra pairing callback이 아닙니다.";
inline constexpr std::string_view kNoPairingCode = "pairing code가 없습니다.";
inline constexpr std::string_view kNoPairingState = "pairing state가 없습니다.";
inline constexpr std::string_view kStateMismatch = "연결 state가 일치하지 않습니다.";

// "velotra://import?targetProjectId=...&expectedRevision=...": the project the next upload
// goes into.
struct ImportTarget {
  std::string project_id;
  std::uint64_t expected_revision = 0;
  friend bool operator==(const ImportTarget&, const ImportTarget&) = default;
};

std::optional<ImportTarget> parse_import_target(std::string_view url);

// "velotra://pair?code=...&state=...": what the sign-in page hands back.
struct PairingCallback {
  std::string code;
  std::string state;
  friend bool operator==(const PairingCallback&, const PairingCallback&) = default;
};

// The callback, or the message that refuses it. `code_prefix` is the service's six bytes.
base::Result<PairingCallback, std::string> read_pairing_callback(std::string_view url, std::string_view code_prefix);

// Project ids go into URL paths of the project API: 1 to 120 of [A-Za-z0-9._-], and not
// dots alone, which would name a parent or the same path.
bool is_valid_project_id(std::string_view id);

}  // namespace velotra_desktop_lib::cloud
