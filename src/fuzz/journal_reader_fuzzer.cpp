#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "smart_capture/journal.hpp"

namespace sc = velotra_desktop_lib::smart_capture;

// Any journal text reads without failing; every record read writes back to a line that
// reads to the same record (preserve rewrites journals from what it read).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto contents = sc::read_journal_text(text);
  for (const auto& record : contents.records) {
    const std::string line = json::to_compact(record);
    auto again = sc::read_journal_record(line);
    if (!again || !(*again == record) || json::to_compact(*again) != line) std::abort();
  }
  return 0;
}
