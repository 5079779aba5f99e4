#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion/protocol.hpp"

namespace companion = velotra_desktop_lib::companion;

// Any text from the extension is read or refused with a positioned description; never a
// crash, a hang or a stack that grows with the nesting.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = companion::read_client_envelope(text);
  if (!read && read.error().display().empty()) std::abort();
  return 0;
}
