#include "cloud/deep_link.hpp"

#include <limits>

#include "web_url/url.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

constexpr std::string_view kScheme = "velotra";
constexpr std::size_t kMaxProjectId = 120;
constexpr std::size_t kMinCode = 38;
constexpr std::size_t kMaxCode = 70;
constexpr std::size_t kMinState = 32;
constexpr std::size_t kMaxState = 128;

bool has_host(const web_url::Url& url, std::string_view host) {
  return url.scheme == kScheme && url.host.has_value() && *url.host == host;
}

// Digits with one optional leading "+", within u64.
std::optional<std::uint64_t> read_revision(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This check runs before multiplying so that value * 10 + digit cannot wrap. At
    // 1844674407370955161, a digit 6 fails because (max - 6) / 10 is 1844674407370955160, while a
    // digit 5 yields exactly the maximum 18446744073709551615.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxProjectId) return false;
  bool only_dots = true;
  for (const char c : id) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
    // only_dots stays true only while every byte so far is '.', so "." and ".." fail but "a.."
    // passes.
    only_dots = only_dots && c == '.';
  }
  return !only_dots;
}

std::optional<ImportTarget> parse_import_target(std::string_view text) {
  const auto url = web_url::parse_url(text);
  if (!url || !has_host(*url, "import")) return std::nullopt;
  auto project_id = web_url::first_query_value(*url, "targetProjectId");
  if (!project_id || !is_valid_project_id(*project_id)) return std::nullopt;
  const auto revision_text = web_url::first_query_value(*url, "expectedRevision");
  if (!revision_text) return std::nullopt;
  const auto revision = read_revision(*revision_text);
  if (!revision) return std::nullopt;
  return ImportTarget{std::move(*project_id), *revision};
}

base::Result<PairingCallback, std::string> read_pairing_callback(std::string_view text, std::string_view code_prefix) {
  const auto url = web_url::parse_url(text);
  if (!url) return base::fail(std::string(kUnparsableLink));
  if (!has_host(*url, "pair")) return base::fail(std::string(kNotPairingCallback));
  auto code = web_url::first_query_value(*url, "code");
  // The length bounds include the prefix, and the prefix must match case for case.
  if (!code || !code->starts_with(code_prefix) || code->size() < kMinCode || code->size() > kMaxCode) {
    return base::fail(std::string(kNoPairingCode));
  }
  auto state = web_url::first_query_value(*url, "state");
  if (!state || state->size() < kMinState || state->size() > kMaxState) {
    return base::fail(std::string(kNoPairingState));
  }
  return PairingCallback{std::move(*code), std::move(*state)};
}

}  // namespace velotra_desktop_lib::cloud
