/*
 * Trims the text and checks that it has a scheme before its first colon. The scheme must start
 * with a letter and hold only letters, digits, plus, minus and dot; it is lower-cased. Every later
 * byte outside 0x21..0x7E, and the double quote, angle brackets and backtick, is percent-encoded
 * in upper-case hex.
 */
#include "lib/url.hpp"

namespace velotra_desktop_lib {

std::optional<std::string> serialize_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const auto colon = cleaned.find(':');
  // A text with no colon, or one starting with a colon, has no scheme.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(cleaned[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = cleaned[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    if (c >= 'A' && c <= 'Z') cleaned[i] = static_cast<char>(c - 'A' + 'a');
  }
  // What the URL's parts cannot hold as they are is percent-encoded.
  std::string out = cleaned.substr(0, colon + 1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A percent sign is kept as it is, so escapes already in the text are not encoded twice.
  for (const char c : std::string_view(cleaned).substr(colon + 1)) {
    const auto b = static_cast<unsigned char>(c);
    // Example: a space becomes %20, and each byte of a multi-byte UTF-8 character gets its own
    // escape, such as 0xC3 to %C3.
    if (b < 0x21 || b > 0x7E || c == '"' || c == '<' || c == '>' || c == '`') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velotra_desktop_lib
