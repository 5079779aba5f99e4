/*
 * Feeds arbitrary bytes to json::parse with at most 64 nesting levels. A failure must still format
 * its error. A success is walked value by value, describing each one and reading the length of
 * each string.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "json/free_form.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

// Any text either fails with a positioned error or parses into a walkable document.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, {.max_depth = 64});
  if (!doc) {
    (void)doc.error().display();
    return 0;
  }
  std::size_t strings = 0;
  // The lambda takes itself as `self` so it can recurse. It recurses once per nesting level, so
  // the parse limit of 64 also bounds the stack this walk uses.
  auto walk = [&](auto&& self, const json::Value& v) -> void {
    (void)v.describe();
    if (v.is_object()) {
      for (const auto member : v.members()) self(self, member.value);
    } else if (v.is_array()) {
      for (const auto element : v.elements()) self(self, element);
    } else if (v.kind() == json::Kind::String) {
      strings += v.string().size();
    }
  };
  walk(walk, doc->root());
  return 0;
}
