/*
 * Splits text into lines and into tokens separated by Unicode white space. It works on one UTF-8
 * sequence at a time through the base helpers, so multi-byte white space is found. Bytes whose
 * sequence length comes back as 0 are stepped over singly and kept inside tokens.
 */
#include "text.hpp"

#include "base/utf8.hpp"

namespace capture_devices::detail {
namespace {

// Length of the white-space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text) {
  // A length of 0 is never white space. The tokenizer treats such a byte as one ordinary byte.
  const std::size_t length = base::utf8_sequence_length(text);
  if (length == 0) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t cp = 0;
  switch (length) {
    case 1: cp = byte(0); break;
    case 2: cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    // Lengths above 3 are taken as four-byte sequences. For example, the bytes E3 80 80 give
    // length 3 and cp = (0x3 << 12) | (0x00 << 6) | 0x00 = 0x3000.
    default: cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
  return base::is_unicode_white_space(cp) ? length : 0;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped only when a "\n" follows it, so "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // When the text ends in "\n", it becomes empty here and the loop stops, so "a\n" gives one
    // line while "a\n\nb" gives "a", "" and "b".
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  // npos means the scan is not inside a token.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t space = white_space_length(text.substr(i));
    if (space > 0) {
      // A run of white space closes the open token. For "a  b", the first space pushes "a" and the
      // second finds no token open.
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    const std::size_t length = base::utf8_sequence_length(text.substr(i));
    // Stepping at least one byte keeps the loop moving on a zero length.
    i += length == 0 ? 1 : length;
  }
  // The last token runs to the end of the text when no white space follows it.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

}  // namespace capture_devices::detail
