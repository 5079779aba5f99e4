/*
 * Makes random version 4 UUIDs from bytes drawn through openssl::api, and joins two of them
 * without hyphens into a 64-digit token. It also reads UUID text in hyphenated, undashed, braced
 * or urn:uuid: form, in either case, into lowercase hyphenated form. is_canonical_uuid accepts
 * only text already in that form.
 */
#include "platform/uuid.hpp"

#include <array>
#include <cstdint>

#include "openssl_api.hpp"

namespace platform {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::size_t kHyphenated = 36;

// Indexes of the four hyphens in the 36-character 8-4-4-4-12 layout.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes) {
  std::string text;
  text.reserve(kHyphenated);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 4, 6, 8 and 10 begin the groups after the first, giving groups of 8, 4, 4, 4 and 12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::string why;
  const openssl::Api* api = openssl::api(&why);
  if (api == nullptr) return base::fail("the system random source failed: " + why);
  // Any return other than 1 fails the call, after OpenSSL's error queue is cleared.
  if (api->rand_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    api->err_clear_error();
    return base::fail(std::string("the system random source failed"));
  }
  // The high nibble 4 makes the third group start with 4, and the top bits 10 in byte 8 make the
  // fourth group start with 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return format(bytes);
}

Result<std::string> random_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    auto uuid = new_uuid_v4();
    if (!uuid) return base::fail(std::move(uuid.error()));
    std::erase(*uuid, '-');
    token += *uuid;
  }
  return token;
}

std::optional<std::string> canonical_uuid(std::string_view text) {
  // The prefix is matched in lower case only and must be followed by the hyphenated form, so an
  // undashed UUID after it is refused.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    if (text.size() != kHyphenated) return std::nullopt;
  } else if (text.size() == kHyphenated + 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, kHyphenated);
  }
  const bool hyphenated = text.size() == kHyphenated;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::string canonical;
  canonical.reserve(kHyphenated);
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0) return std::nullopt;
    // digits counts only hex digits, so both input forms get their hyphens at the same places.
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) canonical.push_back('-');
    canonical.push_back(kDigits[static_cast<std::size_t>(value)]);
    ++digits;
  }
  return canonical;
}

bool is_canonical_uuid(std::string_view text) {
  const auto canonical = canonical_uuid(text);
  return canonical && *canonical == text;
}

}  // namespace platform
