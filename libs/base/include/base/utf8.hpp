#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed character at the start of `text`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view text);

// Length of the valid UTF-8 prefix of `text` (== text.size() when all of it is valid).
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Length of the ill-formed sequence at the start of `text` (its maximal subpart, at least
// one byte), as Unicode recommends replacing it: one U+FFFD per maximal subpart.
std::size_t invalid_sequence_length(std::string_view text);

// Appends `text` to `out`, each ill-formed sequence replaced by U+FFFD.
void append_repaired_utf8(std::string& out, std::string_view text);

std::string repair_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not cut a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Unicode's White_Space property (U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Zero-width characters such as
// U+200B and U+FEFF are not in it.
bool is_unicode_white_space(char32_t code_point);

// `text` without the White_Space characters at either end. Ill-formed bytes are not white
// space and stay.
std::string_view trim_unicode_whitespace(std::string_view text);

inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace base
