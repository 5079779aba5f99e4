#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/command_args.hpp"

namespace lib = velotra_desktop_lib;

// Any argument text reads to a value or to an invalid-argument text naming the key and the
// command; nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lib::CommandArgs args("fuzz_command", std::string(reinterpret_cast<const char*>(data), size));
  static constexpr std::string_view kWords[] = {"window", "display"};
  auto check = [](const std::string& text, std::string_view key) {
    const std::string head = "invalid args `" + std::string(key) + "` for command `fuzz_command`: ";
    if (text.rfind(head, 0) != 0) std::abort();
  };
  if (auto r = args.required_string("path"); !r) check(r.error(), "path");
  if (auto r = args.optional_string("customAdbPath"); !r) check(r.error(), "customAdbPath");
  if (auto r = args.required_variant("target", kWords); !r) {
    check(r.error(), "target");
  } else if (*r > 1) {
    std::abort();
  }
  return 0;
}
