// Discovery and screenshots over the fake adb, xcrun and PlistBuddy (tools/fake-devices), and
// one run of Debian's real adb.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "capture_devices/discovery.hpp"
#include "capture_devices/screenshot.hpp"
#include "capture_devices/test_support.hpp"

namespace capture_devices {
namespace {

using testing::FakeTools;
using testing::write_file;
using Kind = DeviceCaptureError::Kind;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Each simulator entry is udid, name and state, split by "|", with ";" between entries. The
// expected inventories list the Booted one as available and the Shutdown one as not.
constexpr const char* kTwoSimulators = "FAKE_SIMCTL_DEVICES=B-2|iPhone 15|Booted;A-1|iPhone 15|Shutdown";

TEST(DiscoverDevices, JoinsAndSortsSimulatorsAndAndroidDevices) {
  FakeTools tools;
  tools.scenario({kTwoSimulators, "FAKE_ADB_DAEMON_LINES=1",
                  "FAKE_ADB_DEVICE_LINES=emulator-5556 device model:pixel\\nR58 unauthorized usb:1-1\\n"
                  "emulator-5554 device model:Pixel\\nemulator-5558 offline model:Pixel\\n"
                  "8.8.8.8:5555 device model:Pixel\\nserial-only"});
  // No custom adb path, so adb is found through the fake environment's PATH.
  const DeviceInventory inventory = discover_devices(tools.env, std::nullopt);
  // The expected order puts the iOS simulators first, then the Android devices. Within each group
  // the order is by name, compared byte by byte so "pixel" comes after "Pixel", then by id. The
  // line without a state is dropped. Unauthorized, offline and the public wireless serial are all
  // listed as unavailable.
  EXPECT_EQ(
      json::to_compact(inventory),
      R"({"devices":[)"
      R"({"id":"A-1","name":"iPhone 15","platform":"ios","connection":"simulator","available":false},)"
      R"({"id":"B-2","name":"iPhone 15","platform":"ios","connection":"simulator","available":true},)"
      R"({"id":"R58","name":"Android device","platform":"android","connection":"usb","available":false},)"
      R"({"id":"8.8.8.8:5555","name":"Pixel","platform":"android","connection":"wireless-lan","available":false},)"
      R"({"id":"emulator-5554","name":"Pixel","platform":"android","connection":"emulator","available":true},)"
      R"({"id":"emulator-5558","name":"Pixel","platform":"android","connection":"emulator","available":false},)"
      R"({"id":"emulator-5556","name":"pixel","platform":"android","connection":"emulator","available":true}],)"
      R"("adbPath":")" +
          (tools.bin() / "adb").string() + R"(","adbError":null})");
  // Discovery makes exactly one run of each tool.
  EXPECT_EQ(tools.calls(),
            (Calls{{"xcrun", "simctl", "list", "devices", "available", "-j"}, {"adb", "devices", "-l"}}));
}

TEST(DiscoverDevices, FoldsAdbFailuresIntoTheAnswer) {
  struct Case {
    std::vector<std::string> scenario;
    std::string adb_error;
  };
  // Exit codes and signals become status text, error output is trimmed, and a "not found" message
  // becomes the not-available answer.
  const Case cases[] = {
      {{"FAKE_ADB_DEVICES_EXIT=3"}, "device command failed: exit status: 3"},
      {{"FAKE_ADB_DEVICES_SIGNAL=KILL"}, "device command failed: signal: 9 (SIGKILL)"},
      {{"FAKE_ADB_DEVICES_STDERR=  error: protocol fault\\n", "FAKE_ADB_DEVICES_EXIT=1"},
       "device command failed: error: protocol fault"},
      {{"FAKE_ADB_DEVICES_STDERR=adb: device 'emulator-5556' not found\\n", "FAKE_ADB_DEVICES_EXIT=1"},
       "device is not available"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    std::vector<std::string> scenario = c.scenario;
    scenario.push_back(kTwoSimulators);
    scenario.push_back("FAKE_ADB_DEVICE_LINES=emulator-5554 device");
    tools.scenario(scenario);
    const DeviceInventory inventory = discover_devices(tools.env, std::nullopt);
    // The failure is folded into adb_error instead of failing the whole discovery.
    EXPECT_EQ(inventory.adb_error, c.adb_error) << c.scenario.front();
    EXPECT_EQ(inventory.adb_path, (tools.bin() / "adb").string());
    // The adb line in the scenario is ignored once adb fails, and the simulators are still listed.
    ASSERT_EQ(inventory.devices.size(), 2U) << "only the simulators";
    EXPECT_EQ(inventory.devices[0].platform, DevicePlatform::Ios);
  }

  FakeTools tools;
  const fs::path not_executable = tools.root() / "sdk/adb";
  // An existing but non-executable custom adb is used as given, unlike the missing custom path
  // below, which falls back to PATH.
  write_file(not_executable, "");
  const DeviceInventory inventory = discover_devices(tools.env, not_executable.string());
  EXPECT_EQ(inventory.adb_path, not_executable.string());
  EXPECT_EQ(inventory.adb_error, "device I/O failed: Permission denied (os error 13)");
}

TEST(DiscoverDevices, DropsEveryKindOfSimulatorFailure) {
  // The last case has one complete entry next to an incomplete one, yet the whole simulator list
  // is still dropped.
  const std::vector<std::string> cases[] = {
      {"FAKE_SIMCTL_LIST_EXIT=72", "FAKE_SIMCTL_DEVICES=A|a|Booted"},
      {"FAKE_SIMCTL_LIST_SIGNAL=TERM", "FAKE_SIMCTL_DEVICES=A|a|Booted"},
      {"FAKE_SIMCTL_LIST_STDOUT=xcrun: error: unable to find utility"},
      {R"(FAKE_SIMCTL_LIST_STDOUT={"devices":{"iOS-17":[{"name":"a","udid":"A","state":"Booted"},{"name":"b"}]}})"},
  };
  for (const auto& scenario : cases) {
    FakeTools tools;
    tools.scenario(scenario);
    // A PATH without adb leaves only simctl to decide the answer, and adbPath comes out null.
    tools.env.variables["PATH"] = (tools.root() / "no-adb-here").string();
    const DeviceInventory inventory = discover_devices(tools.env, std::nullopt);
    // Every simulator failure is silent: no devices and no error.
    EXPECT_EQ(json::to_compact(inventory), R"({"devices":[],"adbPath":null,"adbError":null})") << scenario.front();
  }

  FakeTools tools;
  // A missing xcrun drops the simulators while adb is still listed.
  tools.env.xcrun = tools.root() / "missing/xcrun";
  tools.scenario({"FAKE_ADB_DEVICE_LINES=emulator-5554 device"});
  // A custom path that names no file is not reported as an error.
  const DeviceInventory inventory = discover_devices(tools.env, "/nonexistent/adb");
  ASSERT_EQ(inventory.devices.size(), 1U) << "a custom path that is no file falls back to PATH";
  EXPECT_EQ(inventory.adb_error, std::nullopt);
}

// The file name carries the size, so the wide and tall pictures in one test get separate files.
std::string numbered_png_file(const FakeTools& tools, std::uint32_t w, std::uint32_t h) {
  const fs::path path = tools.root() / ("shot-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
  write_file(path, testing::numbered_rgba_png(w, h));
  return path.string();
}

TEST(CaptureAndroid, DeliversThePixelsWithTheReportedOrientation) {
  FakeTools tools;
  const std::string wide = numbered_png_file(tools, 3, 2);
  const std::string tall = numbered_png_file(tools, 2, 3);
  struct Case {
    const char* what;
    std::vector<std::string> scenario;
    std::uint16_t rotation;
  };
  // SurfaceOrientation 1 and 3 map to 90 and 270. Without a usable value, whether missing,
  // unreadable or from a failed dumpsys, a wider-than-tall frame gets 90 and a taller one gets 0.
  const Case cases[] = {
      {"SurfaceOrientation 1", {"FAKE_ADB_SCREENCAP_FILE=" + wide, "FAKE_ADB_SURFACE_ORIENTATION=1"}, 90},
      {"SurfaceOrientation 3, portrait", {"FAKE_ADB_SCREENCAP_FILE=" + tall, "FAKE_ADB_SURFACE_ORIENTATION=3"}, 270},
      {"no orientation line, wider than tall", {"FAKE_ADB_SCREENCAP_FILE=" + wide}, 90},
      {"no orientation line, taller than wide", {"FAKE_ADB_SCREENCAP_FILE=" + tall}, 0},
      {"dumpsys fails",
       {"FAKE_ADB_SCREENCAP_FILE=" + wide, "FAKE_ADB_SURFACE_ORIENTATION=0", "FAKE_ADB_DUMPSYS_EXIT=1"},
       90},
      {"unreadable value", {"FAKE_ADB_SCREENCAP_FILE=" + wide, "FAKE_ADB_SURFACE_ORIENTATION=5"}, 90},
  };
  for (const auto& c : cases) {
    // One FakeTools serves every case, so the exact call list below relies on scenario() starting
    // a fresh call record.
    tools.scenario(c.scenario);
    auto frame = capture_device(
        tools.env, {"emulator-5554", "Pixel", DevicePlatform::Android, DeviceConnection::Emulator}, std::nullopt);
    ASSERT_TRUE(frame) << c.what << ": " << frame.error().display_text();
    EXPECT_EQ(frame->rotation, c.rotation) << c.what;
    const bool is_wide = c.scenario.front().ends_with(wide);
    // Android rotation is only reported, and the frame keeps the delivered width.
    EXPECT_EQ(frame->width, is_wide ? 3U : 2U) << c.what << ": the pixels are never turned";
    EXPECT_EQ(frame->rgba, decode_png(testing::read_file(is_wide ? wide : tall))->rgba) << c.what;
    // The screenshot is taken before the orientation is asked for.
    EXPECT_EQ(tools.calls(), (Calls{{"adb", "-s", "emulator-5554", "exec-out", "screencap", "-p"},
                                    {"adb", "-s", "emulator-5554", "shell", "dumpsys", "input"}}))
        << c.what;
  }

  // The committed default screenshots, portrait and landscape.
  for (const auto& [file, width, rotation] :
       {std::tuple{"portrait-1080x2400.png", 1080U, 0}, std::tuple{"landscape-2400x1080.png", 2400U, 90}}) {
    tools.scenario(
        {"FAKE_ADB_SCREENCAP_FILE=" + (testing::source_dir() / "libs/capture-devices/testdata" / file).string()});
    auto frame =
        capture_device(tools.env, {"R58N12ABC", "S21", DevicePlatform::Android, DeviceConnection::Usb}, "~/../bin/adb");
    ASSERT_TRUE(frame) << file << ": " << frame.error().display_text();
    EXPECT_EQ(frame->width, width) << file;
    EXPECT_EQ(frame->rotation, rotation) << file;
  }
}

TEST(CaptureAndroid, AnswersEachFailure) {
  struct Case {
    const char* what;
    std::vector<std::string> scenario;
    DeviceTarget target;
    DeviceCaptureError error;
    // Zero runs means the target was refused before any tool started.
    std::size_t runs;  // tool runs before the answer
  };
  const DeviceTarget emulator{"emulator-5554", "Pixel", DevicePlatform::Android, DeviceConnection::Emulator};
  const Case cases[] = {
      {"unknown serial", {"FAKE_ADB_KNOWN_SERIALS=emulator-5556"}, emulator, {Kind::NotAvailable, ""}, 1},
      {"screencap exits 3", {"FAKE_ADB_SCREENCAP_EXIT=3"}, emulator, {Kind::CommandFailed, "exit status: 3"}, 1},
      {"screencap killed",
       {"FAKE_ADB_SCREENCAP_SIGNAL=TERM"},
       emulator,
       {Kind::CommandFailed, "signal: 15 (SIGTERM)"},
       1},
      {"screencap error text",
       {"FAKE_ADB_SCREENCAP_STDERR=error: closed\\n", "FAKE_ADB_SCREENCAP_EXIT=1"},
       emulator,
       {Kind::CommandFailed, "error: closed"},
       1},
      {"not a PNG",
       {"FAKE_ADB_SCREENCAP_STDOUT=/system/bin/sh: screencap: inaccessible"},
       emulator,
       {Kind::InvalidScreenshot, "invalid signature"},
       1},
      {"public wireless serial",
       {},
       {"8.8.8.8:5555", "P", DevicePlatform::Android, DeviceConnection::WirelessLan},
       {Kind::NotAllowed, "wireless device must be on a private or link-local LAN"},
       0},
      {"wireless host name",
       {},
       {"phone.local:5555", "P", DevicePlatform::Android, DeviceConnection::WirelessLan},
       {Kind::NotAllowed, "wireless host is not an IP"},
       0},
      {"an option as the id",
       {},
       {"-s", "P", DevicePlatform::Android, DeviceConnection::Usb},
       {Kind::InvalidDeviceIdentifier, ""},
       0},
      {"a bracket in the id",
       {},
       {"[fe80::1]:5555", "P", DevicePlatform::Android, DeviceConnection::WirelessLan},
       {Kind::InvalidDeviceIdentifier, ""},
       0},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.scenario(c.scenario);
    auto frame = capture_device(tools.env, c.target, std::nullopt);
    ASSERT_FALSE(frame) << c.what;
    EXPECT_EQ(frame.error(), c.error) << c.what << ": " << frame.error().display_text();
    EXPECT_EQ(tools.calls().size(), c.runs) << c.what;
  }

  FakeTools tools;
  // A PATH without adb, so the lookup fails before anything is run.
  tools.env.variables["PATH"] = (tools.root() / "no-adb-here").string();
  // The public serial is not checked for a USB target; there is no adb to ask.
  auto frame =
      capture_device(tools.env, {"8.8.8.8:5555", "P", DevicePlatform::Android, DeviceConnection::Usb}, std::nullopt);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display_text(), "Android SDK platform-tools/adb를 찾을 수 없습니다");
}

// The temporary file named in the simulator tool's arguments.
fs::path screenshot_path(const Calls& calls) {
  for (const auto& call : calls) {
    if (call.size() == 7 && call[0] == "xcrun" && call[2] == "io") return call[6];
  }
  ADD_FAILURE() << "no screenshot run";
  return {};
}

TEST(CaptureSimulator, TurnsThePixelsByTheWindowAngle) {
  FakeTools tools;
  const std::string wide = numbered_png_file(tools, 3, 2);
  const DeviceFrame delivered = *decode_png(testing::read_file(wide));
  struct Case {
    const char* angle;  // nullptr: PlistBuddy fails
    std::uint16_t rotation;
  };
  // "-90" counts as 270, "450" as 90 and "180.2" as 180. "45", "nan", "inf" and a failed
  // PlistBuddy all give 0.
  const Case cases[] = {{"90", 90}, {"-90", 270}, {"450", 90}, {"180.2", 180}, {"45", 0},
                        {"0", 0},   {"nan", 0},   {"inf", 0},  {nullptr, 0}};
  const DeviceTarget simulator{"8C2B6C1E-9F0A-4C5D-8E7F-0123456789AB", "iPhone 15", DevicePlatform::Ios,
                               DeviceConnection::Simulator};
  for (const auto& c : cases) {
    std::vector<std::string> scenario = {"FAKE_SIMCTL_SCREENSHOT_FILE=" + wide};
    if (c.angle != nullptr) scenario.push_back(std::string("FAKE_PLISTBUDDY_ANGLE=") + c.angle);
    tools.scenario(scenario);
    auto frame = capture_device(tools.env, simulator, std::nullopt);
    const char* what = c.angle != nullptr ? c.angle : "PlistBuddy fails";
    ASSERT_TRUE(frame) << what << ": " << frame.error().display_text();
    EXPECT_EQ(frame->rotation, c.rotation) << what;
    // Unlike Android, simulator pixels are turned by the rotation. The expectation is rotate_frame
    // applied to the delivered picture, so 90 and 270 swap width and height.
    const DeviceFrame expected = rotate_frame(delivered, c.rotation);
    EXPECT_EQ(frame->width, expected.width) << what;
    EXPECT_EQ(frame->rgba, expected.rgba) << what;

    const Calls calls = tools.calls();
    ASSERT_EQ(calls.size(), 2U) << what;
    // The preferences key holds the simulator's udid, and the file lies under the fake HOME.
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{
                  "PlistBuddy", "-c",
                  "Print :DevicePreferences:8C2B6C1E-9F0A-4C5D-8E7F-0123456789AB:SimulatorWindowRotationAngle",
                  (tools.home() / "Library/Preferences/com.apple.iphonesimulator.plist").string()}));
  }

  tools.scenario({"FAKE_SIMCTL_SCREENSHOT_FILE=" + wide, "FAKE_PLISTBUDDY_ANGLE=90"});
  // With HOME removed there is no preferences path, so PlistBuddy is not run at all.
  tools.env.variables.erase("HOME");
  auto frame = capture_device(tools.env, simulator, std::nullopt);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->rotation, 0) << "without HOME there is no preferences file to ask about";
  EXPECT_EQ(tools.calls().size(), 1U);
}

TEST(CaptureSimulator, UsesAPrivateDirectoryAndConsecutiveNumbers) {
  FakeTools tools;
  const DeviceTarget simulator{"A-1", "iPhone", DevicePlatform::Ios, DeviceConnection::Simulator};
  tools.scenario({});
  ASSERT_TRUE(capture_device(tools.env, simulator, std::nullopt));
  const fs::path first = screenshot_path(tools.calls());
  // Both the screenshot file and its private directory are gone once the capture returns.
  EXPECT_TRUE(tools.tmp_entries().empty()) << "file and directory removed";

  // The directory is new, private and inside TMPDIR; the name inside it is predictable.
  EXPECT_EQ(first.parent_path().parent_path(), tools.tmp());
  EXPECT_TRUE(first.parent_path().filename().string().starts_with("velotra-simctl."));
  const std::string prefix = "velotra-simctl-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.filename().string().starts_with(prefix)) << first;
  const std::string number = first.filename().string().substr(prefix.size());
  ASSERT_TRUE(number.ends_with(".png"));
  // The number between the prefix and ".png" is the sequence; the next capture must use one more.
  const std::uint64_t sequence = std::stoull(number.substr(0, number.size() - 4));

  // Someone plants a link at the next predictable name in TMPDIR itself: nothing is written
  // through it.
  const fs::path victim = tools.root() / "victim";
  write_file(victim, "keep");
  const std::string next = prefix + std::to_string(sequence + 1) + ".png";
  // The link sits directly in TMPDIR, where the predictable name would land if no private
  // directory were used.
  fs::create_symlink(victim, tools.tmp() / next);

  tools.scenario({});
  ASSERT_TRUE(capture_device(tools.env, simulator, std::nullopt));
  const fs::path second = screenshot_path(tools.calls());
  // The second capture takes the next number but writes inside a new directory.
  EXPECT_EQ(second.filename(), next) << "consecutive sequence numbers";
  EXPECT_NE(second.parent_path(), first.parent_path());
  // The planted link is not written through.
  EXPECT_EQ(testing::read_file(victim), "keep");
  // The planted link stays as the only entry, so the capture removed only what it created.
  EXPECT_EQ(tools.tmp_entries(), std::vector<std::string>{next});
}

TEST(CaptureSimulator, AnswersEachFailureAndLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::vector<std::string> scenario;
    DeviceCaptureError error;
  };
  const Case cases[] = {
      {"unknown simulator", {"FAKE_SIMCTL_KNOWN_UDIDS=B-2"}, {Kind::NotAvailable, ""}},
      {"fails after writing", {"FAKE_SIMCTL_SCREENSHOT_EXIT=2"}, {Kind::CommandFailed, "exit status: 2"}},
      {"killed after writing", {"FAKE_SIMCTL_SCREENSHOT_SIGNAL=KILL"}, {Kind::CommandFailed, "signal: 9 (SIGKILL)"}},
      {"error text",
       {"FAKE_SIMCTL_SCREENSHOT_STDERR=\\xFF boom \\n", "FAKE_SIMCTL_SCREENSHOT_EXIT=1"},
       {Kind::CommandFailed, "\xEF\xBF\xBD boom"}},
      {"no file written", {"FAKE_SIMCTL_SCREENSHOT_NO_WRITE=1"}, {Kind::Io, "No such file or directory (os error 2)"}},
      {"not a PNG",
       {"FAKE_SIMCTL_SCREENSHOT_FILE=" + (testing::source_dir() / "tools/fake-devices/lib.sh").string()},
       {Kind::InvalidScreenshot, "invalid signature"}},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.scenario(c.scenario);
    auto frame =
        capture_device(tools.env, {"A-1", "iPhone", DevicePlatform::Ios, DeviceConnection::Simulator}, std::nullopt);
    ASSERT_FALSE(frame) << c.what;
    EXPECT_EQ(frame.error(), c.error) << c.what << ": " << frame.error().display_text();
    EXPECT_TRUE(tools.tmp_entries().empty()) << c.what;
  }

  FakeTools tools;
  // A missing xcrun is an Io error, not a failed command, and still leaves nothing in TMPDIR.
  tools.env.xcrun = tools.root() / "missing/xcrun";
  auto frame =
      capture_device(tools.env, {"A-1", "iPhone", DevicePlatform::Ios, DeviceConnection::Simulator}, std::nullopt);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display_text(), "device I/O failed: No such file or directory (os error 2)");
  EXPECT_TRUE(tools.tmp_entries().empty());

  // xcrun is still missing here, and a missing TMPDIR gives the same Io text.
  tools.env.variables["TMPDIR"] = (tools.root() / "missing-tmp").string();
  frame = capture_device(tools.env, {"A-1", "iPhone", DevicePlatform::Ios, DeviceConnection::Simulator}, std::nullopt);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display_text(), "device I/O failed: No such file or directory (os error 2)");
}

// A free loopback port for a private adb server, so the test neither meets nor stops a
// server somebody else runs on the default port.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zero-filled address has port 0, so bind lets the kernel choose a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Aborting the whole test binary is the only answer to a failed bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is handed back after the socket is closed, so the adb server can bind it.
  return ntohs(address.sin_port);
}

// Sets process environment variables for the real tool and puts them back.
class ProcessVariables {
 public:
  // Each name's old value, or its absence, is saved before it is overwritten, so the destructor
  // can restore or unset it.
  explicit ProcessVariables(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Copying is deleted so the saved values are restored exactly once.
  ProcessVariables(const ProcessVariables&) = delete;
  ProcessVariables& operator=(const ProcessVariables&) = delete;
  ~ProcessVariables() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A tool that never exits is ended at its kind's deadline; the run then answers as a tool
// that failed. The deadlines not under test are far beyond any run's time.
TEST(ToolLimits, EveryToolRunEndsAtItsDeadline) {
  using namespace std::chrono_literals;
  constexpr auto kShort = 400ms;
  constexpr auto kLong = 120s;
  const DeviceTarget emulator{"emulator-5554", "Pixel", DevicePlatform::Android, DeviceConnection::Emulator};
  const DeviceTarget simulator{"A-1", "iPhone", DevicePlatform::Ios, DeviceConnection::Simulator};
  struct Case {
    const char* what;
    std::string hang;
    // The three deadlines, going by which case shortens which, apply in order to listing (adb
    // devices, simctl list), to the screenshot (screencap, simctl io) and to the orientation query
    // (dumpsys, PlistBuddy).
    ToolDeadlines deadlines;
    std::function<void(FakeTools&)> check;
  };
  const std::vector<Case> cases = {
      {"adb devices -l",
       "FAKE_ADB_DEVICES_HANG=1",
       {kShort, kLong, kLong},
       [](FakeTools& tools) {
         // A missing xcrun leaves only adb to hang.
         tools.env.xcrun = tools.root() / "missing/xcrun";
         const DeviceInventory inventory = discover_devices(tools.env, std::nullopt);
         EXPECT_EQ(inventory.adb_error, "device command failed: adb did not finish within 400 ms and was ended");
         EXPECT_TRUE(inventory.devices.empty());
       }},
      {"simctl list",
       "FAKE_SIMCTL_LIST_HANG=1",
       {kShort, kLong, kLong},
       [](FakeTools& tools) {
         tools.env.variables["PATH"] = (tools.root() / "no-adb-here").string();
         EXPECT_EQ(json::to_compact(discover_devices(tools.env, std::nullopt)),
                   R"({"devices":[],"adbPath":null,"adbError":null})");
       }},
      {"exec-out screencap -p",
       "FAKE_ADB_SCREENCAP_HANG=1",
       {kLong, kShort, kLong},
       [&](FakeTools& tools) {
         auto frame = capture_device(tools.env, emulator, std::nullopt);
         ASSERT_FALSE(frame);
         EXPECT_EQ(frame.error(),
                   (DeviceCaptureError{Kind::CommandFailed, "adb did not finish within 400 ms and was ended"}));
       }},
      {"dumpsys input",
       "FAKE_ADB_DUMPSYS_HANG=1",
       {kLong, kLong, kShort},
       [&](FakeTools& tools) {
         auto frame = capture_device(tools.env, emulator, std::nullopt);
         ASSERT_TRUE(frame) << frame.error().display_text();
         // A hung dumpsys does not fail the capture, and the fake's default picture falls back to
         // portrait.
         EXPECT_EQ(frame->rotation, 0) << "the fallback of a portrait frame";
       }},
      {"simctl io screenshot",
       "FAKE_SIMCTL_SCREENSHOT_HANG=1",
       {kLong, kShort, kLong},
       [&](FakeTools& tools) {
         auto frame = capture_device(tools.env, simulator, std::nullopt);
         ASSERT_FALSE(frame);
         EXPECT_EQ(frame.error(),
                   (DeviceCaptureError{Kind::CommandFailed, "xcrun did not finish within 400 ms and was ended"}));
         // Ending simctl early still removes its temporary directory and file.
         EXPECT_TRUE(tools.tmp_entries().empty());
       }},
      {"PlistBuddy",
       "FAKE_PLISTBUDDY_HANG=1",
       {kLong, kLong, kShort},
       [&](FakeTools& tools) {
         auto frame = capture_device(tools.env, simulator, std::nullopt);
         ASSERT_TRUE(frame) << frame.error().display_text();
         // Rotation 0 despite the angle of 90 in the scenario shows that the hung PlistBuddy was
         // ended and its answer ignored.
         EXPECT_EQ(frame->rotation, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTools tools;
    tools.env.tool_deadlines = c.deadlines;
    // Every case sets an angle of 90, so a rotation of 0 can only come from a hung or failed
    // orientation query.
    tools.scenario({c.hang, "FAKE_PLISTBUDDY_ANGLE=90"});
    c.check(tools);
  }
}

TEST(ToolLimits, OutputThatNeverEndsIsCutOffAtTheToolsLimit) {
  FakeTools tools;
  tools.scenario({"FAKE_ADB_DEVICES_ENDLESS_STDOUT=1", "FAKE_ADB_SCREENCAP_ENDLESS_STDOUT=1"});
  tools.env.xcrun = tools.root() / "missing/xcrun";
  // 160 MiB through a shell pipe can take longer than a real deadline on one loaded core.
  tools.env.tool_deadlines = {std::chrono::minutes(5), std::chrono::minutes(5), std::chrono::minutes(5)};
  // The listing run is capped at 1 MiB of standard output.
  EXPECT_EQ(discover_devices(tools.env, std::nullopt).adb_error,
            "device command failed: adb wrote more than 1 MiB of output and was ended");

  // The screenshot's limit: the bytes taken in are bounded by the runner (its own test).
  auto frame = capture_device(tools.env, {"emulator-5554", "P", DevicePlatform::Android, DeviceConnection::Emulator},
                              std::nullopt);
  ASSERT_FALSE(frame);
  // The screenshot cap is kMaxScreenshotBytes, shown in MiB by shifting right by 20.
  EXPECT_EQ(frame.error(), (DeviceCaptureError{Kind::CommandFailed, "adb wrote more than " +
                                                                        std::to_string(kMaxScreenshotBytes >> 20) +
                                                                        " MiB of output and was ended"}));
}

TEST(ToolLimits, AnErrorKeepsOnlyTheLastOfAHugeErrorOutput) {
  FakeTools tools;
  tools.env.xcrun = tools.root() / "missing/xcrun";
  // 100 MB through a shell pipe can take longer than a real deadline on one loaded core.
  tools.env.tool_deadlines = {std::chrono::minutes(5), std::chrono::minutes(5), std::chrono::minutes(5)};
  const std::string last = "adb: the last line of 100 MB";
  // About 100 MB of error output with one final line, for both the listing run and the screenshot
  // run.
  tools.scenario({"FAKE_ADB_DEVICES_STDERR_BYTES=100000000", "FAKE_ADB_DEVICES_STDERR=\\n" + last + "\\n",
                  "FAKE_ADB_DEVICES_EXIT=1", "FAKE_ADB_SCREENCAP_STDERR_BYTES=100000000",
                  "FAKE_ADB_SCREENCAP_STDERR=\\n" + last + "\\n", "FAKE_ADB_SCREENCAP_EXIT=1"});
  const std::string prefix = "device command failed: " + std::string(kCutMarker);
  const auto check = [&](const std::string& text) {
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(last)) << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));
    // At most the marker, the message prefix and kKeptErrorBytes of text survive.
    EXPECT_LE(text.size(), prefix.size() + kKeptErrorBytes);
    // More than half the kept size shows that the tail was kept, not just the final line.
    EXPECT_GT(text.size(), kKeptErrorBytes / 2) << "the last bytes are kept";
  };
  const auto inventory = discover_devices(tools.env, std::nullopt);
  ASSERT_TRUE(inventory.adb_error);
  check(*inventory.adb_error);
  auto frame = capture_device(tools.env, {"emulator-5554", "P", DevicePlatform::Android, DeviceConnection::Emulator},
                              std::nullopt);
  ASSERT_FALSE(frame);
  check(frame.error().display_text());
}

TEST(RealAdb, ListsNoDevicesAfterStartingItsServer) {
  const fs::path adb = "/usr/bin/adb";
  // The test runs only when that adb binary is installed.
  if (!fs::is_regular_file(adb)) GTEST_SKIP() << "Debian's adb is not installed";
  FakeTools tools;
  // A private HOME, TMPDIR and server port keep the real adb away from any user's server and keys.
  ProcessVariables variables({{"HOME", tools.home().string()},
                              {"TMPDIR", tools.tmp().string()},
                              {"ANDROID_ADB_SERVER_PORT", std::to_string(free_loopback_port())}});

  // This first run starts the server, so its start message is expected in one of the two streams.
  auto listed = platform::run_process({adb.string(), "devices", "-l"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->succeeded()) << listed->status_text() << ": " << listed->standard_error;
  const std::string both = listed->standard_error + listed->standard_output;
  EXPECT_NE(both.find("* daemon"), std::string::npos) << both;
  EXPECT_NE(listed->standard_output.find("List of devices attached"), std::string::npos) << both;
  // A fresh server with no devices gives an empty parse.
  EXPECT_TRUE(parse_adb_devices(listed->standard_output).empty()) << both;

  // Again through discovery, with the server now running.
  tools.env.variables["HOME"] = tools.home().string();
  // The second run meets the server that is already running and reports no error.
  const DeviceInventory inventory = discover_devices(tools.env, adb.string());
  EXPECT_EQ(json::to_compact(inventory), R"({"devices":[],"adbPath":"/usr/bin/adb","adbError":null})");

  // Stopping the private server leaves nothing running on the borrowed port.
  auto killed = platform::run_process({adb.string(), "kill-server"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_TRUE(killed->succeeded()) << killed->standard_error;
}

}  // namespace
}  // namespace capture_devices
