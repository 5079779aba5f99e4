#pragma once

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace test_tools {

// Reads `text` with `reader` and writes it back compactly; "refused: " and the reader's reason
// when it refuses, "parse error" when the text is no JSON. For suites that link json.
template <typename Reader>
std::string reread(const std::string& text, Reader reader) {
  auto doc = json::parse(text);
  if (!doc) return "parse error";
  auto value = reader(doc->root());
  if (!value) return "refused: " + value.error().message;
  return json::to_compact(*value);
}

}  // namespace test_tools
