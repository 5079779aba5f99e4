// The readers of outside input (adb's list, the simulator list, dumpsys, PlistBuddy's angle,
// the page's target) and the rules applied to serials and identifiers.

#include <gtest/gtest.h>

#include "capture_devices/device.hpp"
#include "capture_devices/discovery.hpp"
#include "capture_devices/screenshot.hpp"
#include "capture_devices/tools.hpp"

namespace capture_devices {
namespace {

using Kind = DeviceCaptureError::Kind;

// Serialises a device list to compact JSON, so that each case can give its expected list as a
// single string and any difference shows up in one comparison.
std::string compact(const std::vector<DeviceDescriptor>& devices) { return json::to_compact(devices); }

// parse_adb_devices only reads lines after the "List of devices attached" header. The connection
// comes from the serial's shape: an emulator- prefix means emulator, a colon means wireless-lan,
// and anything else means usb. The name is the first model: property with underscores turned into
// spaces, or "Android device" when there is none. A device is available only when its state is
// "device" and, for wireless serials, the host is a private LAN IP.
TEST(AdbDeviceList, ReadsTheLinesAfterTheHeader) {
  struct Case {
    const char* what;
    std::string_view output;
    std::string_view devices;
  };
  const Case cases[] = {
      {"emulator with properties",
       "List of devices attached\n"
       "emulator-5554          device product:sdk_gphone64_arm64 model:sdk_gphone64_arm64 device:emu64a "
       "transport_id:1\n\n",
       R"([{"id":"emulator-5554","name":"sdk gphone64 arm64","platform":"android","connection":"emulator","available":true}])"},
      {"daemon start-up lines and CRLF",
       "* daemon not running; starting now at tcp:5037\r\n* daemon started successfully\r\n"
       "List of devices attached\r\nR58N12ABC\tdevice usb:1-1 model:Galaxy_S21 transport_id:2\r\n",
       R"([{"id":"R58N12ABC","name":"Galaxy S21","platform":"android","connection":"usb","available":true}])"},
      {"no header", "emulator-5554 device model:x\n", "[]"},
      {"a line before the header is not a device", "R58 device\nList of devices attached\n", "[]"},
      {"a serial alone is skipped", "List of devices attached\nR58N12ABC\n", "[]"},
      {"unauthorized usb without a model", "List of devices attached\nR58N12ABC unauthorized usb:1-1 transport_id:3\n",
       R"([{"id":"R58N12ABC","name":"Android device","platform":"android","connection":"usb","available":false}])"},
      {"offline emulator", "List of devices attached\nemulator-5556 offline\n",
       R"([{"id":"emulator-5556","name":"Android device","platform":"android","connection":"emulator","available":false}])"},
      {"private wireless", "List of devices attached\n192.168.0.23:5555 device model:Pixel_7\n",
       R"([{"id":"192.168.0.23:5555","name":"Pixel 7","platform":"android","connection":"wireless-lan","available":true}])"},
      {"public wireless is listed unavailable", "List of devices attached\n8.8.8.8:5555 device\n",
       R"([{"id":"8.8.8.8:5555","name":"Android device","platform":"android","connection":"wireless-lan","available":false}])"},
      {"host name is not an IP", "List of devices attached\nphone.local:5555 device\n",
       R"([{"id":"phone.local:5555","name":"Android device","platform":"android","connection":"wireless-lan","available":false}])"},
      {"an emulator serial with a colon stays an emulator", "List of devices attached\nemulator-5554:1 device\n",
       R"([{"id":"emulator-5554:1","name":"Android device","platform":"android","connection":"emulator","available":true}])"},
      {"first model wins, empty model gives an empty name", "List of devices attached\nA device model: model:B\n",
       R"([{"id":"A","name":"","platform":"android","connection":"usb","available":true}])"},
      {"a model in the state's place is not a property", "List of devices attached\nA model:X\n",
       R"([{"id":"A","name":"Android device","platform":"android","connection":"usb","available":false}])"},
      {"Unicode white space separates tokens (U+3000, U+00A0)",
       "List of devices attached\nA\u3000device\u00A0model:M_1\n",
       R"([{"id":"A","name":"M 1","platform":"android","connection":"usb","available":true}])"},
      {"zero-width space is not white space", "List of devices attached\nA\u200Bdevice\n", "[]"},
  };
  // The case's label is printed with each failure, so a broken case can be found among the many
  // that share this loop.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(parse_adb_devices(c.output)), c.devices) << c.what;
  }
}

// Only runtime keys that contain "iOS", matched case-sensitively, are read, and they are read in
// byte order, so "Z.iOS-1" comes before "r.iOS-2". A simulator is available only when its state is
// exactly "Booted" and isAvailable is absent or true. The reading is strict: one bad entry, a
// duplicate key or a wrong type fails the whole list with CommandFailed rather than skipping that
// entry.
TEST(SimctlList, ReadsIosRuntimesInIdentifierOrder) {
  struct Case {
    const char* what;
    std::string_view json;
    std::string_view devices;  // or the start of the CommandFailed detail
    bool ok = true;
  };
  // The watchOS and tvOS values are not arrays of complete entries, yet the third case still
  // succeeds, which shows that runtimes that are not iOS are never type-checked.
  const Case cases[] = {
      {"booted, shut down and unavailable",
       R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-5":[
          {"name":"iPhone 15","udid":"A-1","state":"Booted","isAvailable":true,"extra":[1]},
          {"name":"iPad","udid":"B-2","state":"Shutdown"},
          {"name":"iPhone SE","udid":"C-3","state":"Booted","isAvailable":false},
          {"name":"iPhone X","udid":"D-4","state":"booted"}]}})",
       R"([{"id":"A-1","name":"iPhone 15","platform":"ios","connection":"simulator","available":true},)"
       R"({"id":"B-2","name":"iPad","platform":"ios","connection":"simulator","available":false},)"
       R"({"id":"C-3","name":"iPhone SE","platform":"ios","connection":"simulator","available":false},)"
       R"({"id":"D-4","name":"iPhone X","platform":"ios","connection":"simulator","available":false}])"},
      {"absent isAvailable counts as available", R"({"devices":{"iOS":[{"state":"Booted","udid":"A","name":"n"}]}})",
       R"([{"id":"A","name":"n","platform":"ios","connection":"simulator","available":true}])"},
      {"runtimes by byte order, others unread, other top-level keys ignored",
       R"({"x":1,"devices":{"r.iOS-2":[{"name":"b","udid":"B","state":"Booted"}],
          "r.watchOS-10":"not read","r.tvOS":[{}],"Z.iOS-1":[{"name":"a","udid":"A","state":"Booted"}]},"x":2})",
       R"([{"id":"A","name":"a","platform":"ios","connection":"simulator","available":true},)"
       R"({"id":"B","name":"b","platform":"ios","connection":"simulator","available":true}])"},
      {"ios in lower case is not an iOS runtime", R"({"devices":{"ios-17":[1]}})", "[]"},
      {"empty", R"({"devices":{}})", "[]"},
      {"one entry without udid empties the list",
       R"({"devices":{"iOS-17":[{"name":"a","udid":"A","state":"Booted"},{"name":"b","state":"Booted"}]}})",
       "missing field `udid`", false},
      {"null isAvailable", R"({"devices":{"iOS":[{"name":"a","udid":"A","state":"Booted","isAvailable":null}]}})",
       "invalid type: null, expected a boolean", false},
      {"repeated key", R"({"devices":{"iOS":[{"name":"a","name":"b","udid":"A","state":"Booted"}]}})",
       "duplicate field `name`", false},
      {"repeated devices", R"({"devices":{},"devices":{}})", "duplicate field `devices`", false},
      {"no devices", R"({"device":{}})", "missing field `devices`", false},
      {"runtime value not an array", R"({"devices":{"iOS":{}}})", "invalid type: map", false},
      {"number as name", R"({"devices":{"iOS":[{"name":1,"udid":"A","state":"Booted"}]}})", "invalid type", false},
      {"not JSON", "xcrun: error: unable to find utility \"simctl\"", "", false},
      {"trailing text", R"({"devices":{}} x)", "", false},
  };
  // The same Case table serves both outcomes: on success `devices` is the expected JSON, and on
  // failure it is a prefix of the error detail.
  for (const auto& c : cases) {
    auto devices = parse_simctl_devices(c.json);
    if (c.ok) {
      ASSERT_TRUE(devices) << c.what << ": " << devices.error().detail;
      EXPECT_EQ(compact(*devices), c.devices) << c.what;
    } else {
      ASSERT_FALSE(devices) << c.what;
      EXPECT_EQ(devices.error().kind, Kind::CommandFailed) << c.what;
      // An empty prefix matches any detail, so the cases for input that is not JSON only check the
      // error kind here and, on the next line, that the detail is not empty.
      EXPECT_TRUE(devices.error().detail.starts_with(c.devices)) << c.what << ": " << devices.error().detail;
      EXPECT_FALSE(devices.error().detail.empty()) << c.what;
    }
  }
}

// read_device_target accepts three shapes. It takes an object with its keys in any order, a
// four-element array in id, name, platform, connection order, and enum values written either as a
// string or as a one-key map to null. id and name are kept exactly as given, with no trimming.
TEST(DeviceTargetReader, AcceptsTheObjectArrayAndUnitVariantForms) {
  struct Case {
    std::string_view json;
    std::string_view id, name;
    DevicePlatform platform;
    DeviceConnection connection;
  };
  const Case cases[] = {
      {R"({"id":"emulator-5554","name":"Pixel","platform":"android","connection":"emulator"})", "emulator-5554",
       "Pixel", DevicePlatform::Android, DeviceConnection::Emulator},
      {R"({"connection":"simulator","platform":"ios","name":" spaced ","id":" A "})", " A ", " spaced ",
       DevicePlatform::Ios, DeviceConnection::Simulator},
      {R"(["10.0.0.2:5555","Tab","android","wireless-lan"])", "10.0.0.2:5555", "Tab", DevicePlatform::Android,
       DeviceConnection::WirelessLan},
      {R"({"id":"R5","name":"n","platform":{"android":null},"connection":{"usb":null}})", "R5", "n",
       DevicePlatform::Android, DeviceConnection::Usb},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    // The reader works on an already parsed JSON node, so json::parse must succeed first, and
    // every case here is valid JSON.
    auto target = read_device_target(doc->root());
    ASSERT_TRUE(target) << c.json << ": " << target.error().display();
    EXPECT_EQ(target->id, c.id);
    EXPECT_EQ(target->name, c.name);
    EXPECT_EQ(target->platform, c.platform) << c.json;
    EXPECT_EQ(target->connection, c.connection) << c.json;
  }
}

// Each refusal names its cause. These include extra keys such as `available` (which a
// DeviceDescriptor has but a target must not), duplicate or missing fields, a variant outside the
// fixed lists, a variant map with a non-null value or with two keys, an array of the wrong length,
// and a bare null.
TEST(DeviceTargetReader, RefusesOtherShapes) {
  struct Case {
    std::string_view json;
    std::string_view error;  // contained in the reader's text
  };
  const Case cases[] = {
      {R"({"id":"a","name":"n","platform":"ios","connection":"simulator","available":true})",
       "unknown field `available`, expected one of `id`, `name`, `platform`, `connection`"},
      {R"({"id":"a","id":"b","name":"n","platform":"ios","connection":"simulator"})", "duplicate field `id`"},
      {R"({"id":"a","name":"n","platform":"ios"})", "missing field `connection`"},
      {R"({"id":1,"name":"n","platform":"ios","connection":"simulator"})", "invalid type"},
      {R"({"id":"a","name":"n","platform":"macos","connection":"simulator"})",
       "unknown variant `macos`, expected `ios` or `android`"},
      {R"({"id":"a","name":"n","platform":"ios","connection":"wifi"})",
       "unknown variant `wifi`, expected one of `simulator`, `emulator`, `usb`, `wireless-lan`"},
      {R"({"id":"a","name":"n","platform":{"ios":{}},"connection":"simulator"})", "invalid type"},
      {R"({"id":"a","name":"n","platform":{"ios":null,"android":null},"connection":"simulator"})", "invalid value"},
      {R"(["a","n","ios"])", "invalid length 3"},
      {R"(null)", "invalid type"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    auto target = read_device_target(doc->root());
    ASSERT_FALSE(target) << c.json;
    // The test matches a substring, so the reader's full message can carry more context around the
    // expected phrase.
    EXPECT_NE(target.error().display().find(c.error), std::string::npos) << c.json << ": " << target.error().display();
  }
}

// Only the exact lower-case strings are read. A different case or a value that is not a string
// gives an error rather than a guess.
TEST(DevicePlatformReader, ReadsTheTwoWords) {
  const std::pair<std::string_view, std::optional<DevicePlatform>> cases[] = {
      {R"("ios")", DevicePlatform::Ios},
      {R"("android")", DevicePlatform::Android},
      {R"("Android")", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    auto platform = read_device_platform(doc->root());
    // Converts the result to an optional so that the error and the "no platform" cases can be
    // compared in one expression.
    EXPECT_EQ(platform ? std::optional(*platform) : std::nullopt, expected) << text;
  }
}

// An empty inventory still writes all three keys, with camelCase names. An absent adb path or
// error is written as null rather than left out.
TEST(InventoryJson, WritesAbsentValuesAsNull) {
  DeviceInventory inventory;
  EXPECT_EQ(json::to_compact(inventory), R"({"devices":[],"adbPath":null,"adbError":null})");
  // The brace order is id, name, platform, connection, available, which matches the key order
  // expected in the JSON below.
  inventory.devices.push_back({"A", "n", DevicePlatform::Ios, DeviceConnection::Simulator, true});
  inventory.adb_path = "/sdk/adb";
  inventory.adb_error = "device is not available";
  EXPECT_EQ(json::to_compact(inventory),
            R"({"devices":[{"id":"A","name":"n","platform":"ios","connection":"simulator","available":true}],)"
            R"("adbPath":"/sdk/adb","adbError":"device is not available"})");
}

// The ranges allowed are IPv4 10/8, 172.16/12, 192.168/16 and 169.254/16, and IPv6 fe80::/10 and
// fc00::/7. Loopback, IPv4-mapped IPv6, public addresses and fec0:: are refused as not being on
// the LAN. A host that is not written as an IP is refused with a separate message.
TEST(PrivateLanSerial, AllowsOnlyPrivateAndLinkLocalHosts) {
  constexpr std::string_view kNotLan = "wireless device must be on a private or link-local LAN";
  constexpr std::string_view kNotIp = "wireless host is not an IP";
  // These edge cases show the parse is strict. 172.15 and 172.32 just miss the /12. A leading zero
  // ("010"), three IPv4 parts, and an embedded NUL all make the host fail to parse. Doubled
  // brackets are still accepted.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.1:5555", ""},
      {"172.16.0.1:5555", ""},
      {"172.31.255.255:5555", ""},
      {"192.168.0.23:5555", ""},
      {"169.254.3.4:5555", ""},
      {"10.1.2.3", ""},  // no port: the whole serial is the host
      {"[fe80::1]:5555", ""},
      {"[fd12:3456::1]:5555", ""},
      {"[[fc00::1]]:5555", ""},
      {"172.32.0.1:5555", kNotLan},
      {"172.15.0.1:5555", kNotLan},
      {"8.8.8.8:5555", kNotLan},
      {"127.0.0.1:5555", kNotLan},
      {"[::1]:5555", kNotLan},
      {"[::ffff:10.0.0.1]:5555", kNotLan},
      {"[2001:db8::1]:5555", kNotLan},
      {"[fec0::1]:5555", kNotLan},
      {"phone.local:5555", kNotIp},
      {"010.0.0.1:5555", kNotIp},
      {"10.0.0:5555", kNotIp},
      {"fe80::1", kNotIp},  // the host is "fe80:"
      {std::string_view("10.0.0.1\0x:5555", 15), kNotIp},
      {"", kNotIp},
  };
  for (const auto& [serial, refusal] : cases) {
    auto checked = validate_private_lan_serial(serial);
    if (refusal.empty()) {
      EXPECT_TRUE(checked) << serial;
    } else {
      ASSERT_FALSE(checked) << serial;
      // A refusal is compared as a whole error value, so both the kind (NotAllowed) and the exact
      // detail text must match.
      EXPECT_EQ(checked.error(), (DeviceCaptureError{Kind::NotAllowed, std::string(refusal)})) << serial;
      EXPECT_EQ(checked.error().display_text(), "device is not allowed: " + std::string(refusal));
    }
  }
}

// An allowed identifier is 1 to 128 characters of ASCII letters, digits and the `-`, `_`, `.` and
// `:` seen here. A leading `-` is refused, but "a-" shows that a `-` later on is fine. Brackets,
// spaces, `/` and non-ASCII bytes are refused.
TEST(DeviceIdentifier, AllowsShortPlainIdentifiersThatAreNoOption) {
  const std::pair<std::string, bool> cases[] = {
      {"emulator-5554", true},
      {"192.168.0.23:5555", true},
      {"R58N12ABC", true},
      {"8C2B6C1E-9F0A-4C5D-8E7F-0123456789AB", true},
      {"a_b.c", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"[fe80::1]:5555", false},
      {"two words", false},
      {"caf\xC3\xA9", false},
      {"a/b", false},
      {"-s", false},  // would reach adb and simctl as an option
      {"--help", false},
      {"a-", true},
  };
  for (const auto& [id, allowed] : cases) {
    auto checked = validate_device_identifier(id);
    EXPECT_EQ(checked.has_value(), allowed) << id;
    // Every refusal shares one display text, so the message never echoes back the identifier it
    // refused.
    if (!checked) {
      EXPECT_EQ(checked.error().display_text(), "invalid device identifier");
    }
  }
}

// Only the first line that holds a SurfaceOrientation pattern is looked at. If its value is
// missing or not 0 to 3, the result is no value, and later lines are not consulted.
TEST(SurfaceOrientation, TheFirstLineWithAValueDecides) {
  // In the last case the U+3000 space is trimmed as white space, so "3" is read and gives 270.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"Touch:\n      SurfaceOrientation: 1\n", 90},
      {"SurfaceOrientation=3", 270},
      {"  SurfaceOrientation: 0\r\n", 0},
      {"  SurfaceOrientation: 2 extra", 180},
      {"  SurfaceOrientation:\t 10", 90},  // only the first character is read
      {"  SurfaceOrientation: 5\n  SurfaceOrientation: 0\n", std::nullopt},
      {"  SurfaceOrientation:\n  SurfaceOrientation: 1\n", std::nullopt},
      {"  SurfaceOrientation: SurfaceOrientation: 1\n", std::nullopt},      // value cut at the repeat
      {"orientation=1\nSurfaceOrientation= 2 SurfaceOrientation: 3", 270},  // ":" is looked for first
      {"Viewport: orientation=1\n", std::nullopt},
      {"", std::nullopt},
      {"  SurfaceOrientation: \u30003", 270},
  };
  for (const auto& [text, rotation] : cases) {
    EXPECT_EQ(parse_surface_orientation(text), rotation) << text;
  }
}

// The text is rounded half away from zero, clamped to the int32 range, and reduced modulo 360 into
// [0, 360). Text that is not a whole finite decimal number gives 0.
TEST(RotationAngle, RoundsAndReducesIntoOneTurn) {
  // For example, 3e9 is clamped to 2147483647, and 2147483647 - 5965232*360 = 127. Likewise -3e9
  // is clamped to -2147483648, whose remainder is -128, and -128 + 360 = 232.
  const std::pair<std::string_view, std::uint16_t> cases[] = {
      {"90\n", 90},   {"-90", 270},      {"450", 90},       {"45", 45},    {"0", 0},         {"89.5", 90},
      {"-89.5", 270}, {"269.4999", 269}, {"1.8e2", 180},    {"+180", 180}, {" 180.0 ", 180}, {"nan", 0},
      {"inf", 0},     {"-inf", 0},       {"1e400", 0},      {"3e9", 127},  // clamped to 2147483647
      {"-3e9", 232},                                                       // clamped to -2147483648
      {"", 0},        {"ninety", 0},     {"90 degrees", 0}, {"0x5A", 0},   {"+-90", 0},      {"360", 0},
      {"-360", 0},    {"\u300090", 90},
  };
  for (const auto& [text, angle] : cases) {
    EXPECT_EQ(parse_rotation_angle(text), angle) << text;
  }
}

// Standard error containing "not found" or "Invalid device" means the device is not available. Any
// other non-blank error text is shown trimmed. Blank text falls back on the exit status, or on the
// signal and its name.
TEST(ToolFailure, MapsTheErrorTextOrTheExitStatus) {
  struct Case {
    std::string_view standard_error;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::string_view display;
  };
  // The matches are case-sensitive: "Not Found" is not mapped. The invalid byte in "bad \xFF byte"
  // is expected to come back repaired as valid UTF-8 in the display text.
  const Case cases[] = {
      {"adb: device 'emulator-5556' not found\n", 1, {}, "device is not available"},
      {"Invalid device: 8C2B\n", 164, {}, "device is not available"},
      {"error: device unauthorized.\n", 1, {}, "device command failed: error: device unauthorized."},
      {" \n\t\u3000", 3, {}, "device command failed: exit status: 3"},
      {"", {}, 9, "device command failed: signal: 9 (SIGKILL)"},
      {"bad \xFF byte", 1, {}, "device command failed: bad \xEF\xBF\xBD byte"},
      {"Not Found", 1, {}, "device command failed: Not Found"},
  };
  for (const auto& c : cases) {
    platform::ProcessOutput output;
    output.standard_output = "not found";  // never read
    output.standard_error = std::string(c.standard_error);
    output.exit_code = c.exit_code;
    output.signal = c.signal;
    EXPECT_EQ(command_error(output).display_text(), c.display) << c.standard_error;
  }
  // io_error only adds its prefix; the system text is kept unchanged.
  EXPECT_EQ(io_error("No such file or directory (os error 2)").display_text(),
            "device I/O failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace capture_devices
