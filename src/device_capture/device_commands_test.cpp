// The device commands through the app's own dispatcher, on the fake adb of tools/fake-devices:
// argument reading, refusals and one whole recording with its menu-bar status and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture_devices/tools.hpp"
#include "lib/run.hpp"
#include "lib/testing/app_fixture.hpp"
#include "menu_bar/menu_bar.hpp"
#include "test_tools/temp_dir.hpp"
#include "velotra_config.hpp"

namespace velotra_desktop_lib {
namespace {

namespace fs = std::filesystem;
using test_tools::slurp;
using test_tools::spit;

// Returns the source tree's root: VELOTRA_SOURCE_DIR when it is set, otherwise three parent steps
// up from this file's compile-time path (the file, then device_capture, then src).
fs::path source_dir() {
  if (const char* root = std::getenv("VELOTRA_SOURCE_DIR")) return root;
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// The app's data and the device tools live in directories of the test's own: the fake adb
// under a custom path and as the SDK's, so no test ever reaches an adb of the machine. Set
// before the app starts, while no other thread reads the environment.
struct DeviceWorld {
  // Both links point at the same fake script. A command with no custom path finds the SDK's
  // platform-tools/adb, and one with a custom path finds bin/adb, so either route reaches the
  // fake. ANDROID_HOME is removed so that only ANDROID_SDK_ROOT names the SDK.
  DeviceWorld() {
    const fs::path adb = source_dir() / "tools/fake-devices/adb";
    fs::create_directories(bin());
    fs::create_directories(sdk() / "platform-tools");
    fs::create_symlink(adb, bin() / "adb");
    fs::create_symlink(adb, sdk() / "platform-tools/adb");
    // Putting the app's data under the test's directory is what makes captures() the place where
    // session directories appear.
    setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    setenv("ANDROID_SDK_ROOT", sdk().c_str(), 1);
    unsetenv("ANDROID_HOME");
    setenv("FAKE_DEVICES_SCENARIO", (temp / "fake-devices.env").c_str(), 1);
    // The default scenario lists one emulator. The inventory test expects it back as id
    // emulator-5554, named "Pixel 7".
    scenario("FAKE_ADB_DEVICE_LINES=emulator-5554 device product:sdk model:Pixel_7 transport_id:1");
  }
  ~DeviceWorld() {
    unsetenv("ANDROID_SDK_ROOT");
    unsetenv("FAKE_DEVICES_SCENARIO");
  }
  // Rewrites the whole scenario file each time, so the given lines replace any earlier scenario
  // instead of adding to it. The log line is always written first, so every scenario keeps
  // recording the tools' runs in calls.log. For example,
  // scenario("FAKE_ADB_KNOWN_SERIALS=R58N12ABC") leaves no device line.
  void scenario(const std::string& lines) const {
    spit(temp / "fake-devices.env", "FAKE_DEVICES_LOG=" + (temp / "calls.log").string() + "\n" + lines + "\n");
  }
  // The tools' runs, one line each: the tool and its arguments, tab-separated.
  [[nodiscard]] std::string calls() const { return slurp(temp / "calls.log"); }
  [[nodiscard]] fs::path bin() const { return temp / "bin"; }
  [[nodiscard]] fs::path sdk() const { return temp / "sdk"; }
  // Follows from XDG_DATA_HOME set above plus the app's identifier. Each session's directory is
  // this path joined with its session id.
  [[nodiscard]] fs::path captures() const {
    return temp / "data" / std::string(velotra_config::kIdentifier) / "captures";
  }

  // The only data member. It is built before the constructor body runs, so bin() and sdk() are
  // valid there.
  test_tools::TempDir temp{"velotra-device-commands"};
};

// Counts non-overlapping matches, since each search resumes after the previous match's end: "aa"
// occurs once in "aaa". `part` must be non-empty, because an empty one is found again at the same
// place.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The target that matches the default scenario's emulator line. Selecting it is accepted unless a
// scenario hides that serial.
constexpr const char* kTarget =
    R"({"id":"emulator-5554","name":"Pixel 7","platform":"android","connection":"emulator"})";

// `world` is declared before `f`, so the environment is in place before the app fixture starts,
// and it outlives the app on destruction.
struct DeviceCommands : ::testing::Test {
  DeviceWorld world;
  testing::AppFixture f;

  // Blocks until the dispatcher answers, so each call runs to completion before the next line.
  shell::fake::Answer call(const std::string& name, const std::string& args = "{}") {
    return f.shell_backend->invoke(name, args).get();
  }
  // The custom path goes through nlohmann::json so it is quoted and escaped as a JSON string.
  std::string select_args() const {
    return std::string(R"({"target":)") + kTarget + R"(,"customAdbPath":)" +
           nlohmann::json((world.bin() / "adb").string()).dump() + "}";
  }
  // Reads `emitted` on the main thread through on_main, where events are emitted, and keeps only
  // the device status updates, parsed, in emission order.
  std::vector<nlohmann::json> device_events() {
    std::vector<nlohmann::json> out;
    f.shell_backend->on_main([&] {
      for (const auto& e : f.shell_backend->emitted) {
        if (e.event == "smart-capture-updated") out.push_back(nlohmann::json::parse(e.payload));
      }
    });
    return out;
  }
};

// Each case carries one malformed argument. The answer must be the error that
// testing::invalid_args builds from the command, the offending key and the parser's reason.
TEST_F(DeviceCommands, ArgumentsAreReadBeforeAnyToolRuns) {
  const struct Case {
    std::string name, args, key, reason;
  } cases[] = {
      {"device_inventory", R"({"customAdbPath":5})", "customAdbPath", "invalid type: integer `5`, expected a string"},
      {"select_device_capture_target", R"({"customAdbPath":"/x/adb"})", "target",
       "command select_device_capture_target missing required key target"},
      {"select_device_capture_target", R"({"target":null})", "target",
       "invalid type: null, expected struct DeviceTarget"},
      {"select_device_capture_target", std::string(R"({"target":)") + kTarget + R"(,"customAdbPath":false})",
       "customAdbPath", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.json, testing::invalid_args(c.name, c.key, c.reason)) << c.name << " " << c.args;
  }
  // An empty log shows that no adb ran, and no captures directory or snapshot means no session was
  // begun.
  EXPECT_EQ(world.calls(), "");
  EXPECT_FALSE(fs::exists(world.captures()));
  EXPECT_EQ(call("device_capture_snapshot").json, "null");
}

// Without a usable custom path the inventory falls back to the SDK's adb. The answer's adbPath
// reports which adb was actually used.
TEST_F(DeviceCommands, InventoryTakesAnAbsentOrNullPathAsNone) {
  const std::string sdk_adb = (world.sdk() / "platform-tools/adb").string();
  const std::string custom_adb = (world.bin() / "adb").string();
  const std::pair<std::string, std::string> cases[] = {
      {"{}", sdk_adb},
      {R"({"customAdbPath":null})", sdk_adb},
      {nlohmann::json{{"customAdbPath", custom_adb}}.dump(), custom_adb},
  };
  for (const auto& [args, adb] : cases) {
    const auto a = call("device_inventory", args);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(nlohmann::json::parse(a.json),
              nlohmann::json::parse(R"({"devices":[{"id":"emulator-5554","name":"Pixel 7","platform":"android",)"
                                    R"("connection":"emulator","available":true}],"adbPath":)" +
                                    nlohmann::json(adb).dump() + R"(,"adbError":null})"))
        << args;
  }
}

// Every session command gets the same invalid_state refusal when nothing was selected, and the
// refusals leave no session behind.
TEST_F(DeviceCommands, WithoutASessionTheSessionCommandsAreRefused) {
  for (const char* name : {"start_device_capture", "pause_device_capture", "resume_device_capture",
                           "create_manual_device_step", "finalize_device_capture"}) {
    const auto a = call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json, R"({"code":"invalid_state","message":"활성 device 세션이 없습니다.","recovery":"retry"})")
        << name;
  }
  EXPECT_EQ(call("device_capture_snapshot").json, "null");
}

// The scenario overwrites the default device line and leaves only a known-serial list without
// emulator-5554. Selection then answers target_closed, creates no directory and emits no status.
TEST_F(DeviceCommands, AnUnknownDeviceIsAClosedTarget) {
  world.scenario("FAKE_ADB_KNOWN_SERIALS=R58N12ABC");
  const auto a = call("select_device_capture_target", select_args());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"code":"target_closed","message":"device is not available","recovery":"choose_again"})");
  EXPECT_FALSE(fs::exists(world.captures()));
  EXPECT_TRUE(device_events().empty());
}

TEST_F(DeviceCommands, ARecordingFromSelectToManifest) {
  // The app handle is held so should_block_quit can be asked at each stage. A ready session does
  // not block quitting; a recording one does.
  auto app = f.app();
  const auto selected = call("select_device_capture_target", select_args());
  ASSERT_TRUE(selected.ok) << selected.json;
  const auto ready = nlohmann::json::parse(selected.json);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["targetKind"], "emulator");
  EXPECT_EQ(ready["canvas"], nlohmann::json({{"width", 486}, {"height", 1080}}));
  EXPECT_EQ(call("device_capture_snapshot").json, selected.json);
  const std::string id = ready["sessionId"];
  const fs::path directory = ready["directory"].get<std::string>();
  EXPECT_EQ(directory, world.captures() / id);
  EXPECT_FALSE(menu_bar::should_block_quit(app));

  // While a session exists, a second selection is refused rather than replacing it.
  const auto again = call("select_device_capture_target", select_args());
  EXPECT_EQ(
      again.json,
      R"({"code":"invalid_state","message":"현재 device 세션을 완료한 뒤 새 대상을 선택해 주세요.","recovery":"retry"})");
  EXPECT_EQ(nlohmann::json::parse(call("start_device_capture").json)["status"], "recording");
  EXPECT_TRUE(menu_bar::should_block_quit(app));
  // The device status is the device engine's own: the desktop's end does not unblock it.
  app.state<EngineHost>()->handle->status->update_capture_status(smart_capture::SmartCaptureStatus::Completed);
  EXPECT_TRUE(menu_bar::should_block_quit(app));
  const auto stepped = call("create_manual_device_step");
  ASSERT_TRUE(stepped.ok) << stepped.json;
  EXPECT_EQ(nlohmann::json::parse(stepped.json)["stepCount"], 1);

  // The session being recorded is not recovery's to touch.
  for (const char* name : {"discard_recovered_capture", "preserve_recovered_capture"}) {
    const auto refused = call(name, nlohmann::json{{"sessionId", id}}.dump());
    EXPECT_FALSE(refused.ok) << name;
    EXPECT_EQ(nlohmann::json::parse(refused.json)["message"], "녹화 중인 세션은 복구하거나 삭제할 수 없습니다.")
        << name;
  }
  EXPECT_TRUE(fs::exists(directory / "journal.jsonl"));

  const auto finalized = call("finalize_device_capture");
  ASSERT_TRUE(finalized.ok) << finalized.json;
  EXPECT_EQ(nlohmann::json::parse(finalized.json)["status"], "completed");
  EXPECT_FALSE(menu_bar::should_block_quit(app));
  EXPECT_EQ(call("device_capture_snapshot").json, "null");

  std::vector<std::string> told;
  for (const auto& e : device_events()) told.push_back(e["status"]);
  // Four updates: ready from the selection, recording from the start, recording again from the
  // step, and completed from finalize.
  EXPECT_EQ(told, (std::vector<std::string>{"ready", "recording", "recording", "completed"}));
  EXPECT_EQ(device_events().back(), nlohmann::json::parse(finalized.json));

  const auto manifest = call("read_capture_manifest", nlohmann::json{{"directory", directory.string()}}.dump());
  ASSERT_TRUE(manifest.ok) << manifest.json;
  const auto m = nlohmann::json::parse(manifest.json);
  EXPECT_EQ(m["sessionId"], id);
  EXPECT_EQ(m["source"], nlohmann::json({{"kind", "emulator"}, {"platform", "android"}}));
  // Two assets, the scene taken at selection and the step's picture, which matches the two
  // screencap runs checked below.
  EXPECT_EQ(m["assets"].size(), 2U);
  EXPECT_EQ(m["assets"][1]["producer"], "android.adb");
  EXPECT_EQ(m["steps"][0]["id"], "step-native-0000");
  // The journal holds eight newline-terminated lines after this session.
  EXPECT_EQ(occurrences(slurp(directory / "journal.jsonl"), "\n"), 8U);
  // Both captures went to the picked device through the custom adb.
  EXPECT_EQ(occurrences(world.calls(), "adb\t-s\temulator-5554\texec-out\tscreencap\t-p\n"), 2U) << world.calls();
}

// The fake adb hangs in each device command. Every other command, the device snapshot and the
// quit guard included, is answered while the hung ones still wait; the hung ones then end at
// the tools' deadline (short here) with the error of a failed tool, and the device works again.
struct HungDevice : ::testing::Test {
  // Far beyond what the quick commands take, even on a loaded machine, and short enough for a
  // test that waits it out twice.
  static constexpr auto kDeadline = std::chrono::seconds(6);
  // The app is built without listening, with xcrun and PlistBuddy paths that do not exist, and
  // with all three tool deadlines set to kDeadline. The 6 s in the expected error message follows
  // from it.
  HungDevice()
      : g({}, {.listen = false},
          capture_devices::system_environment("/nonexistent/xcrun", "/nonexistent/PlistBuddy",
                                              {kDeadline, kDeadline, kDeadline})) {}

  std::string select_args() const {
    return std::string(R"({"target":)") + kTarget + R"(,"customAdbPath":)" +
           nlohmann::json((world.bin() / "adb").string()).dump() + "}";
  }
  shell::fake::Answer call(const std::string& name, const std::string& args = "{}") {
    return g.shell_backend->invoke(name, args).get();
  }
  // Returns the pending answer, so several commands can be in flight while the test goes on.
  std::future<shell::fake::Answer> start(const std::string& name, const std::string& args = "{}") {
    return g.shell_backend->invoke(name, args);
  }
  // Waits (generously) until the tools' log holds `count` runs with `part`.
  bool runs(const std::string& part, std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (occurrences(world.calls(), part) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The quick commands, each answered now.
  void ask_the_others(const std::string& device_snapshot) {
    EXPECT_TRUE(call("capture_support").ok);
    EXPECT_EQ(call("smart_capture_snapshot").json, "null");
    EXPECT_TRUE(call("companion_snapshot").ok);
    EXPECT_TRUE(call("recoverable_sessions").ok);
    EXPECT_EQ(call("device_capture_snapshot").json, device_snapshot);
  }
  // True only when no future is ready yet. A zero wait checks without blocking, and an empty list
  // counts as waiting.
  static bool waiting(std::vector<std::future<shell::fake::Answer>>& hung) {
    return std::all_of(hung.begin(), hung.end(),
                       [](auto& a) { return a.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; });
  }

  // Declared before `g`, so the environment is set before the app fixture is constructed, even
  // though only `g` is named in the initializer list.
  DeviceWorld world;
  testing::AppFixture g;
};

TEST_F(HungDevice, EveryOtherCommandIsAnsweredWhileADeviceToolHangs) {
  const std::string ended = "device command failed: adb did not finish within 6 s and was ended";
  const std::string lines = "FAKE_ADB_DEVICE_LINES=emulator-5554 device product:sdk model:Pixel_7 transport_id:1\n";
  // Both the device listing and the screenshot hang, so the selection and each inventory get stuck
  // in adb.
  world.scenario(lines + "FAKE_ADB_DEVICES_HANG=1\nFAKE_ADB_SCREENCAP_HANG=1");
  // As many as the command pool has threads.
  std::vector<std::future<shell::fake::Answer>> hung;
  hung.push_back(start("select_device_capture_target", select_args()));
  for (int i = 0; i < 3; ++i) hung.push_back(start("device_inventory"));
  // Waiting until every hung command has reached adb makes sure the pool is fully occupied before
  // the quick commands are asked.
  ASSERT_TRUE(runs("exec-out\tscreencap", 1)) << world.calls();
  ASSERT_TRUE(runs("devices\t-l", 3)) << world.calls();
  ask_the_others("null");
  EXPECT_TRUE(waiting(hung)) << "a hung command answered before the others";

  const auto selected = hung[0].get();
  EXPECT_FALSE(selected.ok);
  EXPECT_EQ(nlohmann::json::parse(selected.json),
            nlohmann::json({{"code", "capture_failed"}, {"message", ended}, {"recovery", "retry"}}));
  // An inventory does not fail on a failed listing. It answers ok and reports the ended tool in
  // adbError.
  for (std::size_t i = 1; i < hung.size(); ++i) {
    const auto listed = hung[i].get();
    ASSERT_TRUE(listed.ok) << listed.json;
    EXPECT_EQ(nlohmann::json::parse(listed.json)["adbError"], ended);
  }
  // The next listing works: nothing stays disabled.
  world.scenario(lines);
  const auto listed = call("device_inventory");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(nlohmann::json::parse(listed.json)["devices"].size(), 1U) << listed.json;
  EXPECT_EQ(nlohmann::json::parse(listed.json)["adbError"], nullptr);

  // A recording whose step hangs: the status change given meanwhile waits for it, the
  // snapshot and the quit guard do not.
  const auto ready = call("select_device_capture_target", select_args());
  ASSERT_TRUE(ready.ok) << ready.json;
  const auto recording = call("start_device_capture");
  ASSERT_TRUE(recording.ok) << recording.json;
  // Only the screenshot hangs now, so the step blocks while the listing would still work.
  world.scenario(lines + "FAKE_ADB_SCREENCAP_HANG=1");
  std::vector<std::future<shell::fake::Answer>> stepping;
  // The selection took a screenshot too: the step's own is the next one.
  const std::size_t screenshots = occurrences(world.calls(), "exec-out\tscreencap");
  stepping.push_back(start("create_manual_device_step"));
  ASSERT_TRUE(runs("exec-out\tscreencap", screenshots + 1));
  // Given while the step hangs. Its answer must not come before the step's.
  stepping.push_back(start("pause_device_capture"));
  ask_the_others(recording.json);
  // The quit request itself answers null, but the recording session still blocks quitting.
  EXPECT_EQ(call("quit_desktop_app").json, "null");
  EXPECT_TRUE(menu_bar::should_block_quit(g.app()));
  EXPECT_TRUE(waiting(stepping)) << "the step answered before the others";

  const auto stepped = stepping[0].get();
  EXPECT_EQ(nlohmann::json::parse(stepped.json),
            nlohmann::json({{"code", "capture_failed"}, {"message", ended}, {"recovery", "retry"}}));
  const auto paused = stepping[1].get();
  ASSERT_TRUE(paused.ok) << paused.json;
  EXPECT_EQ(nlohmann::json::parse(paused.json)["status"], "paused");
  // One asset: only the selection's scene. The failed step added none.
  EXPECT_EQ(nlohmann::json::parse(paused.json)["assetCount"], 1);
  world.scenario(lines);
  // With the hang cleared, the same session resumes, steps and finalizes normally.
  EXPECT_TRUE(call("resume_device_capture").ok);
  EXPECT_TRUE(call("create_manual_device_step").ok);
  EXPECT_EQ(nlohmann::json::parse(call("finalize_device_capture").json)["status"], "completed");
}

}  // namespace
}  // namespace velotra_desktop_lib
