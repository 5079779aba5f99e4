#pragma once

#include <string>
#include <string_view>

namespace capture_macos::detail {

// Lowers A-Z only; every other byte, UTF-8 sequences included, stays as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace capture_macos::detail
