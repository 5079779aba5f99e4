/*
 * Reads arbitrary bytes as one command's argument text through three field tables (a required
 * string, an optional string and a two-word enumeration). It aborts if any refusal lacks the
 * invalid-args prefix naming its key and the command, or if an enumeration that was read lies
 * outside the two known values.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "lib/command_args.hpp"

namespace lib = velotra_desktop_lib;

namespace {

struct Path {
  std::string path;
};
struct AdbPath {
  std::optional<std::string> custom_adb_path;
};
enum class Target : std::uint8_t { Window, Display };
// The word order must match Target's numbering, because read_page_enum casts the matched index
// straight to the enum: index 1 becomes Display.
constexpr std::string_view kWords[] = {"window", "display"};
struct TargetArgument {
  Target target = Target::Window;
};

constexpr auto kPath = json::record<Path>("path", json::field("path", &Path::path));
constexpr auto kAdbPath = json::record<AdbPath>("adb", json::field("customAdbPath", &AdbPath::custom_adb_path));
constexpr auto kTarget = json::record<TargetArgument>(
    "target", json::field("target", &TargetArgument::target, lib::read_page_enum<Target, kWords>));

}  // namespace

// Any argument text reads to a value or to an invalid-argument text naming the key and the
// command; nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lib::CommandArgs args("fuzz_command", std::string(reinterpret_cast<const char*>(data), size));
  auto check = [](const std::string& text, std::string_view key) {
    const std::string head = "invalid args `" + std::string(key) + "` for command `fuzz_command`: ";
    if (text.rfind(head, 0) != 0) std::abort();
  };
  if (auto r = args.read(kPath); !r) check(r.error(), "path");
  if (auto r = args.read(kAdbPath); !r) check(r.error(), "customAdbPath");
  if (auto r = args.read(kTarget); !r) {
    check(r.error(), "target");
  } else if (static_cast<std::size_t>(r->target) > 1) {
    std::abort();
  }
  return 0;
}
