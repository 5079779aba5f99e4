/*
 * Finds capture devices and checks the strings that name them. resolve_adb_path builds an ordered
 * list of candidate adb paths from a custom path, the SDK variables, HOME and PATH. It returns the
 * first absolute candidate that stat reports as a regular file. discover_devices runs simctl
 * through xcrun and then the resolved adb, each within the listing deadline and an output cap,
 * parses both listings and sorts the merged devices. An adb failure is kept as text in the
 * inventory, while a simctl failure just leaves no simulators.
 */
#include "capture_devices/discovery.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/utf8.hpp"
#include "fmt/format.h"
#include "text.hpp"

namespace capture_devices {
namespace {

// Every line up to and including the first one starting with this text is skipped, so nothing
// printed before the listing is read as a device.
constexpr std::string_view kAdbHeader = "List of devices";

// A listing is a line per device; these are hundreds of times what a desk full of devices
// or every simulator runtime installed prints.
constexpr std::size_t kMaxAdbListBytes = std::size_t{1} << 20;
// These caps go to run_tool as max_output_bytes for adb and simctl respectively.
constexpr std::size_t kMaxSimctlListBytes = std::size_t{4} << 20;

// Equal paths under the component rule: repeated separators, a trailing separator and "."
// components make no difference. Only absolute paths get here.
std::string component_key(const platform::Path& path) {
  // Example: "/a//b/./c/" gives "/a/b/c", and both "/" and "//" give "/". ".." is kept as a
  // component, so "/a/../b" is not equal to "/b".
  std::string key;
  std::string_view rest = path.native();
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return key.empty() ? "/" : key;
}

// stat follows symbolic links: a link to a regular file counts, a dangling link fails, and
// permission bits are not checked.
bool names_regular_file(const platform::Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

DeviceCaptureError not_allowed(std::string detail) { return {DeviceCaptureError::Kind::NotAllowed, std::move(detail)}; }

// ---- the simulator list -----------------------------------------------------------------

json::Error duplicate_field(const json::Member& member) {
  return member.key_value.error(fmt::format("duplicate field `{}`", member.key));
}

// Unknown keys are ignored and a repeated known key fails. name, udid and state are required,
// while isAvailable defaults to true. The device is available only when it is also "Booted".
base::Result<DeviceDescriptor, json::Error> read_simctl_device(const json::Value& value) {
  if (!value.is_object()) return base::fail(json::invalid_type(value, "struct SimctlDevice"));
  constexpr std::array<std::string_view, 4> kKeys = {"name", "udid", "state", "isAvailable"};
  std::array<bool, kKeys.size()> seen{};
  std::string name;
  std::string udid;
  std::string state;
  bool is_available = true;
  for (const json::Member& member : value.members()) {
    // The key's position in kKeys selects the variable to fill below, so the switch cases follow
    // the kKeys order.
    const auto* key = std::find(kKeys.begin(), kKeys.end(), member.key);
    if (key == kKeys.end()) continue;
    const auto index = static_cast<std::size_t>(key - kKeys.begin());
    if (seen[index]) return base::fail(duplicate_field(member));
    seen[index] = true;
    json::ReadResult read;
    switch (index) {
      case 0: read = json::read_into(member.value, name); break;
      case 1: read = json::read_into(member.value, udid); break;
      case 2: read = json::read_into(member.value, state); break;
      default: read = json::read_into(member.value, is_available); break;
    }
    if (!read) return base::fail(std::move(read.error()));
  }
  // Checks only the first three keys, leaving isAvailable optional.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return base::fail(json::detail::missing_field(value, kKeys[i]));
  }
  return DeviceDescriptor{std::move(udid), std::move(name), DevicePlatform::Ios, DeviceConnection::Simulator,
                          is_available && state == "Booted"};
}

base::Result<std::vector<DeviceDescriptor>, json::Error> read_simctl_list(const json::Value& root) {
  if (!root.is_object()) return base::fail(json::invalid_type(root, "struct SimctlList"));
  std::optional<json::Value> devices;
  for (const json::Member& member : root.members()) {
    if (member.key != "devices") continue;
    if (devices) return base::fail(duplicate_field(member));
    devices = member.value;
  }
  if (!devices) return base::fail(json::detail::missing_field(root, "devices"));
  if (!devices->is_object()) return base::fail(json::invalid_type(*devices, "a map"));

  // Runtimes in byte order of their identifiers; a repeated identifier keeps its last value.
  std::map<std::string_view, json::Value> runtimes;
  for (const json::Member& member : devices->members()) runtimes.insert_or_assign(member.key, member.value);

  std::vector<DeviceDescriptor> out;
  for (const auto& [runtime, entries] : runtimes) {
    // A runtime whose identifier lacks "iOS" is skipped before its entries are checked, so a
    // malformed non-iOS runtime does not fail the list.
    if (runtime.find("iOS") == std::string_view::npos) continue;
    if (!entries.is_array()) return base::fail(json::invalid_type(entries, "a sequence"));
    // Any malformed entry fails the whole list, not just that device.
    for (const json::Value entry : entries.elements()) {
      auto device = read_simctl_device(entry);
      if (!device) return base::fail(std::move(device.error()));
      out.push_back(std::move(*device));
    }
  }
  return out;
}

// Orders by the platform's enum value, then by name and then by id, both compared bytewise.
bool sorts_before(const DeviceDescriptor& a, const DeviceDescriptor& b) {
  if (a.platform != b.platform) return a.platform < b.platform;
  if (a.name != b.name) return a.name < b.name;
  return a.id < b.id;
}

}  // namespace

std::optional<platform::Path> resolve_adb_path(const DeviceEnvironment& env,
                                               const std::optional<std::string>& custom_adb_path) {
  const std::optional<std::string> home = env.variable("HOME");
  std::vector<platform::Path> candidates;
  if (custom_adb_path) {
    const std::string& custom = *custom_adb_path;
    // "~/" is expanded only when HOME is set. Otherwise the literal "~/..." is relative and is
    // dropped in the loop below.
    if (custom.starts_with("~/") && home) {
      candidates.push_back(platform::Path(*home) / custom.substr(2));
    } else {
      candidates.emplace_back(custom);
    }
  }
  // A variable that is set but empty gives the relative path "platform-tools/adb", which is then
  // skipped.
  for (const std::string_view sdk : {"ANDROID_SDK_ROOT", "ANDROID_HOME"}) {
    if (auto root = env.variable(sdk)) candidates.push_back(platform::Path(*root) / "platform-tools/adb");
  }
  if (home) {
    candidates.push_back(platform::Path(*home) / "Library/Android/sdk/platform-tools/adb");
    candidates.push_back(platform::Path(*home) / "Library/Android/Sdk/platform-tools/adb");
  }
  // Splits PATH on each colon; an empty entry yields the relative "adb". For example, ":/x" gives
  // "adb" and then "/x/adb".
  if (auto path = env.variable("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const std::size_t colon = rest.find(':');
      candidates.push_back(platform::Path(std::string(rest.substr(0, colon))) / "adb");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  // Holds the component keys of candidates already found missing, so an equal spelling of the same
  // path is not statted again.
  std::vector<std::string> tried;
  for (const platform::Path& candidate : candidates) {
    // A relative candidate would name a file under whatever directory the app was started
    // in, so a stray "adb" there would run in place of the SDK's.
    if (!candidate.is_absolute()) continue;
    std::string key = component_key(candidate);
    if (std::find(tried.begin(), tried.end(), key) != tried.end()) continue;
    if (names_regular_file(candidate)) return candidate;
    tried.push_back(std::move(key));
  }
  return std::nullopt;
}

// The host is everything before the last colon, or the whole serial when there is none. Brackets
// are then stripped from both ends, so "[fe80::1]:5555" becomes "fe80::1".
DeviceResult<void> validate_private_lan_serial(std::string_view serial) {
  std::string_view host = serial.substr(0, serial.rfind(':'));
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);

  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  // inet_pton reads a C string and would stop at an embedded NUL, so text with a NUL is refused as
  // not an IP.
  const bool text_has_nul = text.find('\0') != std::string::npos;
  if (!text_has_nul && ::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    const unsigned a = bytes[0];
    const unsigned b = bytes[1];
    // Accepts 10/8, 172.16/12, 192.168/16 and 169.254/16. The mask keeps 172's second byte to 16
    // through 31: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
    if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254)) return {};
    return base::fail(not_allowed("wireless device must be on a private or link-local LAN"));
  }
  if (!text_has_nul && ::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    const unsigned group = (unsigned{bytes[0]} << 8) | bytes[1];
    // Accepts fc00::/7 (the top seven bits are 1111110) and fe80::/10.
    if ((group & 0xFE00) == 0xFC00 || (group & 0xFFC0) == 0xFE80) return {};
    return base::fail(not_allowed("wireless device must be on a private or link-local LAN"));
  }
  return base::fail(not_allowed("wireless host is not an IP"));
}

// Accepts 1 to 128 characters from letters, digits and ". : - _", as long as the first character
// is not "-".
DeviceResult<void> validate_device_identifier(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-' || c == '_';
  };
  // adb and simctl would read an id that begins with "-" as an option of theirs.
  if (id.empty() || id.size() > 128 || id.front() == '-' || !std::all_of(id.begin(), id.end(), allowed)) {
    return base::fail(DeviceCaptureError{DeviceCaptureError::Kind::InvalidDeviceIdentifier, {}});
  }
  return {};
}

// JSON syntax errors and shape errors alike become CommandFailed carrying the JSON error's text.
DeviceResult<std::vector<DeviceDescriptor>> parse_simctl_devices(std::string_view stdout_bytes) {
  auto doc = json::parse(stdout_bytes);
  if (!doc) return base::fail(DeviceCaptureError{DeviceCaptureError::Kind::CommandFailed, doc.error().display()});
  auto devices = read_simctl_list(doc->root());
  if (!devices) {
    return base::fail(DeviceCaptureError{DeviceCaptureError::Kind::CommandFailed, devices.error().display()});
  }
  return std::move(*devices);
}

std::vector<DeviceDescriptor> parse_adb_devices(std::string_view stdout_text) {
  std::vector<DeviceDescriptor> out;
  bool after_header = false;
  for (const std::string_view line : detail::split_lines(stdout_text)) {
    if (!after_header) {
      // The header line itself is also skipped.
      after_header = line.starts_with(kAdbHeader);
      continue;
    }
    const std::vector<std::string_view> tokens = detail::split_unicode_whitespace(line);
    // Lines with fewer than two tokens, such as blank ones, are skipped. tokens[1] is adb's state
    // word.
    if (tokens.size() < 2) continue;
    DeviceDescriptor device;
    device.id = std::string(tokens[0]);
    device.platform = DevicePlatform::Android;
    device.name = "Android device";
    for (std::size_t i = 2; i < tokens.size(); ++i) {
      // Only the first "model:" token from the third token on names the device, with underscores
      // becoming spaces: "model:Pixel_7" gives "Pixel 7".
      if (!tokens[i].starts_with("model:")) continue;
      device.name = std::string(tokens[i].substr(6));
      std::replace(device.name.begin(), device.name.end(), '_', ' ');
      break;
    }
    // The connection is read from the serial: an "emulator-" prefix, otherwise any colon means
    // wireless, otherwise USB.
    if (device.id.starts_with("emulator-")) {
      device.connection = DeviceConnection::Emulator;
    } else if (device.id.find(':') != std::string::npos) {
      device.connection = DeviceConnection::WirelessLan;
    } else {
      device.connection = DeviceConnection::Usb;
    }
    // A device is still listed when unavailable. It is available only in state "device", and a
    // wireless one must also pass validate_private_lan_serial.
    device.available = tokens[1] == "device" &&
                       (device.connection != DeviceConnection::WirelessLan || validate_private_lan_serial(device.id));
    out.push_back(std::move(device));
  }
  return out;
}

DeviceInventory discover_devices(const DeviceEnvironment& env, const std::optional<std::string>& custom_adb_path) {
  DeviceInventory inventory;
  // The simulator tool's failures reach nobody: without it there are simply no simulators.
  const ToolDeadlines deadlines = env.deadlines();
  auto simctl = run_tool({env.xcrun_path().string(), "simctl", "list", "devices", "available", "-j"}, deadlines.listing,
                         kMaxSimctlListBytes);
  // A run error, an unsuccessful exit or unparsable output all leave the inventory's device list
  // empty at this point.
  if (simctl && simctl->succeeded()) {
    if (auto simulators = parse_simctl_devices(simctl->standard_output)) inventory.devices = std::move(*simulators);
  }

  if (auto adb = resolve_adb_path(env, custom_adb_path)) {
    // Stored with invalid UTF-8 repaired.
    inventory.adb_path = base::repair_utf8(adb->native());
    auto listed = run_tool({adb->string(), "devices", "-l"}, deadlines.listing, kMaxAdbListBytes);
    // A runner error becomes an Io message and an unsuccessful exit becomes the command_error
    // message. Android devices are added only when adb succeeds.
    if (!listed) {
      inventory.adb_error = io_error(listed.error()).display_text();
    } else if (!listed->succeeded()) {
      inventory.adb_error = command_error(*listed).display_text();
    } else {
      std::vector<DeviceDescriptor> android = parse_adb_devices(base::repair_utf8(listed->standard_output));
      std::move(android.begin(), android.end(), std::back_inserter(inventory.devices));
    }
  }

  // A stable sort keeps devices that compare equal in the order they were added, simulators first.
  std::stable_sort(inventory.devices.begin(), inventory.devices.end(), sorts_before);
  return inventory;
}

}  // namespace capture_devices
