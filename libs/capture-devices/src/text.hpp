#pragma once

#include <string_view>
#include <vector>

namespace capture_devices::detail {

// Lines split at "\n", each without a "\r" before its "\n"; text after the last "\n" is a line
// too, an empty one included only when it is not the end of the text.
std::vector<std::string_view> split_lines(std::string_view text);

// Tokens between runs of Unicode white space; ill-formed bytes are never white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace capture_devices::detail
