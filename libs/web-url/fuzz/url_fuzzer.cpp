#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_url/url.hpp"

namespace lib = web_url;

// Any text parses or is refused; what parses serializes to printable ASCII that parses back
// to the same serialization. The same text read as a query gives pairs, nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lib::parse_form_urlencoded(text);
  const auto url = lib::parse_url(text);
  if (!url) return 0;
  const auto href = url->href();
  for (const char c : href) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  }
  const auto again = lib::parse_url(href);
  if (!again || again->href() != href || again->origin() != url->origin()) std::abort();
  (void)lib::first_query_value(*url, "code");
  return 0;
}
