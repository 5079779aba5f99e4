/*
 * Validates, repairs, cuts and trims UTF-8 byte strings. sequence_length is the one
 * well-formedness check behind validation and trimming. invalid_sequence_length sizes the bad run
 * that repair replaces with one U+FFFD, so repair alternates valid_utf8_prefix and
 * invalid_sequence_length until the input is used up. Trimming decodes only sequences that
 * sequence_length accepts, so ill-formed bytes never count as white space.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace base {
namespace {

// Length of the well-formed sequence at the start of `s`, or 0 when it is ill-formed.
// The second-byte ranges exclude overlongs, surrogates and code points above U+10FFFF.
std::size_t sequence_length(const unsigned char* s, std::size_t n) {
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 are excluded because they could only encode overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return n >= 2 && cont(s[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 3) return 0;
    // E0 needs A0 or more as second byte (lower would be overlong) and ED at most 9F (higher would
    // be a surrogate, U+D800 up).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    // F0 needs 90 or more (else overlong) and F4 at most 8F, which keeps the code point at or
    // below U+10FFFF.
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The code point of a well-formed sequence of `len` bytes.
char32_t decode(const unsigned char* s, std::size_t len) {
  switch (len) {
    case 1: return s[0];
    case 2: return (char32_t{s[0] & 0x1Fu} << 6) | (s[1] & 0x3Fu);
    case 3: return (char32_t{s[0] & 0x0Fu} << 12) | (char32_t{s[1] & 0x3Fu} << 6) | (s[2] & 0x3Fu);
    default:
      return (char32_t{s[0] & 0x07u} << 18) | (char32_t{s[1] & 0x3Fu} << 12) | (char32_t{s[2] & 0x3Fu} << 6) |
             (s[3] & 0x3Fu);
  }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  return text.empty() ? 0 : sequence_length(bytes(text), text.size());
}

std::size_t valid_utf8_prefix(std::string_view text) {
  const unsigned char* s = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII bytes skip the full check.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t invalid_sequence_length(std::string_view text) {
  const unsigned char* s = bytes(text);
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const unsigned char b0 = s[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;  // not a lead byte at all
  }
  // The maximal subpart: the lead byte plus every continuation byte that could still
  // have begun a well-formed sequence.
  std::size_t len = 1;
  // A second byte outside the narrowed range ends the subpart at the lead alone: E0 80 AF gives 1,
  // then 80 and AF are single subparts, three U+FFFD in all.
  if (len < n && s[len] >= lo && s[len] <= hi) {
    ++len;
    while (len <= need && len < n && (s[len] & 0xC0) == 0x80) ++len;
  }
  return len;
}

void append_repaired_utf8(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const std::size_t good = valid_utf8_prefix(text);
    out.append(text.substr(0, good));
    text.remove_prefix(good);
    if (text.empty()) break;
    out.append(kReplacementChar);
    // The invalid part is at least one byte, so each pass moves forward and the loop ends.
    text.remove_prefix(invalid_sequence_length(text));
  }
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_repaired_utf8(out, text);
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(bytes(text), text.size());
    if (len == 0 || !is_unicode_white_space(decode(bytes(text), len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    // For 'a' E3 80 80 80 this stops at start 1 with four bytes, which sequence_length reads as a
    // 3-byte character and rejects, so the stray 80 and the space before it stay.
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const unsigned char* last = bytes(text) + start;
    const std::size_t len = text.size() - start;
    if (sequence_length(last, len) != len || !is_unicode_white_space(decode(last, len))) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace base
