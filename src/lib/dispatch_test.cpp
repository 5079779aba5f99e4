// The command surface through the app's own shell: argument reading, the answer forms and
// the task commands, on the fake shell and the scripted capture backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "capture_macos/fake_backend.hpp"
#include "lib/dispatch.hpp"
#include "lib/testing/app_fixture.hpp"
#include "smart_capture/testing/screenshot_gate.hpp"
#include "test_tools/temp_dir.hpp"
#include "velotra_config.hpp"

namespace velotra_desktop_lib {
namespace {

namespace fs = std::filesystem;
namespace cm = capture_macos;
using testing::AppFixture;

// Every test's app keeps its data in a directory of its own.
struct DataHome {
  // Sets XDG_DATA_HOME for the whole process so the app's data directory resolves under this
  // test's temporary root; DataHome sets it and never puts it back.
  DataHome() { setenv("XDG_DATA_HOME", root.c_str(), 1); }
  // The per-app folder under the root, e.g. <root>/<identifier>; the tests compare capture
  // directories against it.
  [[nodiscard]] fs::path app_data() const { return root / std::string(velotra_config::kIdentifier); }
  test_tools::TempDir temp{"velotra-data"};
  // Declared after `temp`, so it is initialised from a directory that already exists.
  fs::path root = temp.path();
};

// Members are built in declaration order: `home` sets XDG_DATA_HOME before `f` starts the app.
// Swapping them would let the app choose its data directory from the old environment.
struct Dispatch : ::testing::Test {
  DataHome home;
  AppFixture f;
  shell::fake::Answer call(const std::string& name, const std::string& args = "{}") {
    // Blocks on the future, so each call returns only after the command has answered.
    return f.shell_backend->invoke(name, args).get();
  }
  // Shows one window, id 7, and one 1920×1080 display to the screen backend. It also queues a
  // picker outcome naming the same window and rect, so the next picker-based selection resolves to
  // that window.
  void pick_window(cm::Rect rect = {0, 0, 800, 600}) {
    cm::ShareableContent content;
    content.windows.push_back({7, rect, 42});
    content.displays.push_back({1, {0, 0, 1920, 1080}, 1920, 1080});
    f.capture.screen->set_content(content);
    f.capture.screen->queue_picker_outcome(cm::fake::picked_window(7, 42, rect));
  }
};

TEST_F(Dispatch, NamesMatchExactly) {
  // Case changes, stray spaces, an unknown name and the empty name all miss, so command lookup is
  // an exact match with no trimming or case folding.
  for (const std::string name : {"Reveal_capture", "reveal_capture ", " capture_support", "nope", ""}) {
    const auto a = call(name);
    EXPECT_FALSE(a.ok) << name;
    // The "not found" message comes back JSON-encoded as a string, not as an error record.
    EXPECT_EQ(a.json, nlohmann::json("Command " + name + " not found").dump()) << name;
  }
}

// The page names its commands in one table; a name it sends that the dispatcher does not
// route would only show as "not found" at run time.
TEST(DispatchNames, EveryCommandThePageSendsIsRouted) {
  const std::string page = test_tools::slurp(fs::path(VELOTRA_UI_SOURCE_DIR) / "src" / "commands.ts");
  // The block runs from the COMMANDS declaration to the first "} satisfies" after it. Both markers
  // are asserted before substr, so a renamed marker fails the test rather than slicing from npos.
  const auto begin = page.find("export const COMMANDS = {");
  const auto end = page.find("} satisfies", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::set<std::string> sent;
  // Matches keys indented exactly two spaces after a newline, in lower case with underscores, e.g.
  // "\n  reveal_capture:". Keys nested deeper, or written in camelCase, are not collected.
  const std::regex entry(R"(\n  ([a-z_]+):)");
  const std::string block = page.substr(begin, end - begin);
  for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it) {
    sent.insert((*it)[1]);
  }
  std::set<std::string> routed;
  for (const auto name : routed_commands()) routed.emplace(name);
  std::set<std::string> unsent;
  // Both sets are sorted, as set_difference and includes require; `unsent` holds the routed names
  // the page never sends.
  std::set_difference(routed.begin(), routed.end(), sent.begin(), sent.end(), std::inserter(unsent, unsent.end()));
  EXPECT_TRUE(std::includes(routed.begin(), routed.end(), sent.begin(), sent.end()));
  // Part of the command surface, though this page sends none of them.
  EXPECT_EQ(unsent, (std::set<std::string>{"capture_with_picker", "disconnect_desktop_connection",
                                           "open_accessibility_settings", "open_input_monitoring_settings",
                                           "request_input_monitoring_permission"}));
}

// Each case must be refused with the command's invalid_args record for that key and reason. The
// final two checks show that none of the commands went on to run.
TEST_F(Dispatch, RefusesUnreadableArgumentsBeforeTheCommandRuns) {
  struct Case {
    std::string name, args, reason;
    std::string key;
  } cases[] = {
      {"reveal_capture", "{}", "command reveal_capture missing required key path", "path"},
      {"reveal_capture", R"({"path":null})", "invalid type: null, expected a string", "path"},
      {"reveal_capture", R"({"Path":"/x"})", "command reveal_capture missing required key path", "path"},
      {"open_marqen_url", R"({"url":true})", "invalid type: boolean `true`, expected a string", "url"},
      {"read_capture_manifest", R"({"directory":[1]})", "invalid type: sequence, expected a string", "directory"},
      {"discard_recovered_capture", R"({"sessionId":{}})", "invalid type: map, expected a string", "sessionId"},
      {"preserve_recovered_capture", R"({"sessionId":1.5})", "invalid type: floating point `1.5`, expected a string",
       "sessionId"},
      {"select_smart_capture_target", R"({"target":"screen"})",
       "unknown variant `screen`, expected `window` or `display`", "target"},
      {"select_smart_capture_target", R"({"target":"Window"})",
       "unknown variant `Window`, expected `window` or `display`", "target"},
      {"select_smart_capture_target", R"({"target":{"display":1}})", "invalid type: integer `1`, expected unit",
       "target"},
      {"select_smart_capture_target", R"({"target":{"display":null,"window":null}})",
       "invalid value: map, expected map with a single key", "target"},
      {"select_smart_capture_target", R"({"target":5})", "invalid type: integer `5`, expected string or map", "target"},
      {"capture_with_picker", "{}", "command capture_with_picker missing required key target", "target"},
      {"select_mirrored_device_target", R"({"platform":"windows"})",
       "unknown variant `windows`, expected `ios` or `android`", "platform"},
      {"upload_capture_to_cloud", R"({"commands":{}})",
       "command upload_capture_to_cloud missing required key directory", "directory"},
      {"upload_capture_to_cloud", R"({"directory":"/x"})",
       "command upload_capture_to_cloud missing required key commands", "commands"},
      {"upload_capture_to_cloud", R"({"directory":"/x","commands":[]})",
       "invalid length 0, expected struct CloudUploadCommands with 6 elements", "commands"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.json, testing::invalid_args(c.name, c.key, c.reason)) << c.name << " " << c.args;
  }
  // Even the invalid target cases never reached the picker.
  EXPECT_TRUE(f.capture.screen->picker_configurations().empty());
  EXPECT_TRUE(f.opener->calls().empty());
}

TEST_F(Dispatch, ADesktopRecordingFromSelectToManifestAndReveal) {
  // Before any selection both snapshots are null and nothing is recoverable. Starting then is
  // refused with code "invalid_state".
  EXPECT_EQ(call("smart_capture_snapshot").json, "null");
  EXPECT_EQ(call("device_capture_snapshot").json, "null");
  EXPECT_EQ(call("recoverable_sessions").json, "[]");
  auto early = call("start_smart_capture");
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(nlohmann::json::parse(early.json)["code"], "invalid_state");

  // The selection waits for the user on the runtime; other commands still answer meanwhile.
  pick_window();
  // The held picker keeps the selection pending until release_picker, so other commands can be
  // tried meanwhile.
  f.capture.screen->hold_picker(true);
  // The target uses the map form with a null value, and the unknown "extra" key is ignored.
  auto selecting = f.shell_backend->invoke("select_smart_capture_target", R"({"target":{"window":null},"extra":[1]})");
  // Polls up to 500 × 5 ms, about 2.5 s, for the picker to be waiting.
  for (int i = 0; i < 500 && f.capture.screen->waiting_pickers() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(f.capture.screen->waiting_pickers(), 1U);
  // Another command answers while the selection still waits, and the session it will create is not
  // yet visible.
  EXPECT_EQ(call("smart_capture_snapshot").json, "null");
  EXPECT_EQ(selecting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(f.capture.screen->release_picker());
  const auto selected = selecting.get();
  ASSERT_TRUE(selected.ok) << selected.json;
  const auto snapshot = nlohmann::json::parse(selected.json);
  EXPECT_EQ(snapshot["status"], "ready");
  EXPECT_EQ(snapshot["targetKind"], "window");
  const std::string directory = snapshot["directory"];
  // The capture directory sits under app_data()/captures, inside this test's data root.
  EXPECT_EQ(fs::path(directory).parent_path(), home.app_data() / "captures");

  // The recording's own commands answer the engine's snapshots and refusals.
  EXPECT_EQ(nlohmann::json::parse(call("create_manual_step").json)["message"],
            "녹화 중일 때만 수동 Step을 만들 수 있습니다.");
  EXPECT_EQ(nlohmann::json::parse(call("start_smart_capture").json)["status"], "recording");
  EXPECT_EQ(nlohmann::json::parse(call("pause_smart_capture").json)["status"], "paused");
  EXPECT_EQ(nlohmann::json::parse(call("resume_smart_capture").json)["status"], "recording");
  const auto manual = call("create_manual_step");
  ASSERT_TRUE(manual.ok) << manual.json;
  // The live session is not recovery's to touch.
  const std::string id = snapshot["sessionId"];
  // Recovery refuses the live session's own id.
  const auto discard = call("discard_recovered_capture", nlohmann::json{{"sessionId", id}}.dump());
  EXPECT_FALSE(discard.ok);
  EXPECT_EQ(nlohmann::json::parse(discard.json)["message"], "녹화 중인 세션은 복구하거나 삭제할 수 없습니다.");

  const auto finalized = call("finalize_smart_capture");
  ASSERT_TRUE(finalized.ok) << finalized.json;
  const auto done = nlohmann::json::parse(finalized.json);
  EXPECT_EQ(done["status"], "completed");
  // After finalizing, no current session remains, so the snapshot is null again.
  EXPECT_EQ(call("smart_capture_snapshot").json, "null");

  const auto manifest = call("read_capture_manifest", nlohmann::json{{"directory", directory}}.dump());
  ASSERT_TRUE(manifest.ok) << manifest.json;
  EXPECT_EQ(nlohmann::json::parse(manifest.json)["sessionId"], id);
  const std::string asset = done["lastAssetPath"];
  // The extra key is ignored. The opener receives the canonical form of the asset path, so a
  // symlinked temporary root still matches.
  const auto revealed = call("reveal_capture", nlohmann::json{{"path", asset}, {"other", 1}}.dump());
  EXPECT_TRUE(revealed.ok) << revealed.json;
  EXPECT_EQ(revealed.json, "null");
  EXPECT_EQ(f.opener->calls(), std::vector<std::string>{"reveal " + fs::canonical(asset).string()});

  const std::string link = std::string(velotra_config::kServiceOrigin) + "/projects/p1/edit";
  // A link on the configured service origin is opened as given; one on another origin is refused
  // with a non-retryable error record.
  EXPECT_EQ(call("open_marqen_url", nlohmann::json{{"url", link}}.dump()).json, "null");
  EXPECT_EQ(f.opener->calls().back(), "open " + link);
  const auto refused = call("open_marqen_url", R"({"url":"https://elsewhere.test/projects/p1/edit"})");
  EXPECT_EQ(refused.json,
            R"({"code":"invalid_marqen_url","message":"허용되지 않은 Marqen URL입니다.","retryable":false})");
}

TEST_F(Dispatch, PickerCaptureRunsAsATaskAndAnswersOnce) {
  // Queues a display pick for the first call; the second call finds nothing queued.
  f.capture.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 3840, 2160}));
  const auto a = call("capture_with_picker", R"({"target":"display"})");
  ASSERT_TRUE(a.ok) << a.json;
  // The file is named from the fixture's wall clock, e.g. capture-<wall_ms>.png under
  // capture-spike.
  const fs::path file = home.app_data() / "capture-spike" / ("capture-" + std::to_string(f.wall_ms) + ".png");
  // Compared as a dumped ordered_json string, so key order is part of the answer.
  EXPECT_EQ(a.json, nlohmann::ordered_json({{"target", "display"},
                                            {"path", file.string()},
                                            {"sourceLabel", "선택한 디스플레이"},
                                            {"width", 1920},
                                            {"height", 1080},
                                            {"capturedAtMs", f.wall_ms}})
                        .dump());
  EXPECT_TRUE(fs::is_regular_file(file));
  // A cancelled pick is an answer too: the call is rejected once with its record.
  const auto cancelled = call("capture_with_picker", R"({"target":"window"})");
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.json,
            R"({"code":"picker_cancelled","message":"캡처 대상 선택을 취소했습니다.","recovery":"choose_again"})");
  // The saved picture can be revealed; the session folders of no one else can.
  EXPECT_TRUE(call("reveal_capture", nlohmann::json{{"path", file.string()}}.dump()).ok);
}

TEST_F(Dispatch, MirroredDeviceSelectionRecordsItsSource) {
  pick_window();
  // Selecting a mirrored device opens a session whose targetKind is "mirrored-device". While it is
  // open, a new selection is refused with the message to finish the current session first.
  const auto a = call("select_mirrored_device_target", R"({"platform":"android"})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(nlohmann::json::parse(a.json)["targetKind"], "mirrored-device");
  const auto again = call("select_smart_capture_target", R"({"target":"window"})");
  EXPECT_EQ(nlohmann::json::parse(again.json)["message"], "현재 세션을 완료한 뒤 새 대상을 선택해 주세요.");
}

// A finalize waits for the worker's backlog holding the capture manager lock, and every
// engine command given meanwhile waits behind it: the command pool still answers the rest.
TEST_F(Dispatch, CommandsBehindAFinalizeLeaveTheOthersTheirThreads) {
  smart_capture::testing::ScreenshotGate gate;
  // Meant to open the gate again when the test leaves, so a failed ASSERT does not leave the
  // finalize waiting.
  const smart_capture::testing::OpenAtExit release{gate};
  pick_window();
  ASSERT_TRUE(call("select_smart_capture_target", R"({"target":"window"})").ok);
  // Frames now come through the gate. After close(), the manual step's screenshot is held at it,
  // and wait_held confirms the worker is stuck with a backlog.
  f.capture.screen->set_frame_generator(gate.generator());
  ASSERT_TRUE(call("start_smart_capture").ok);
  gate.close();
  ASSERT_TRUE(call("create_manual_step").ok);
  ASSERT_TRUE(gate.wait_held());

  // Not awaited: this finalize cannot finish while the gate stays closed.
  auto finalized = f.shell_backend->invoke("finalize_smart_capture", "{}");
  // Commands reach the dispatcher from several pool threads: the others are sent once the
  // finalize has begun.
  auto saving = [&] { return nlohmann::json::parse(call("smart_capture_snapshot").json)["status"] == "finalizing"; };
  // Polls up to 6000 × 10 ms, 60 s, for the status to read "finalizing" before sending the rest.
  for (int i = 0; i < 6000 && !saving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(saving());
  std::vector<std::future<shell::fake::Answer>> behind;
  // Engine commands, which queue one at a time behind the finalize and stay unanswered for now.
  for (const char* name : {"pause_smart_capture", "resume_smart_capture", "create_manual_step", "start_smart_capture",
                           "pause_smart_capture", "create_manual_step"}) {
    behind.push_back(f.shell_backend->invoke(name, "{}"));
  }
  // Commands that need no engine lock must each answer within 30 s while the finalize still holds
  // its thread.
  for (const char* name : {"capture_support", "smart_capture_snapshot", "device_capture_snapshot",
                           "recoverable_sessions", "companion_snapshot"}) {
    auto answer = f.shell_backend->invoke(name, "{}");
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    EXPECT_TRUE(answer.get().ok) << name;
  }
  const auto shown = nlohmann::json::parse(call("smart_capture_snapshot").json);
  EXPECT_EQ(shown["status"], "finalizing");
  EXPECT_EQ(finalized.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Opening the gate lets the backlog drain and the finalize complete.
  gate.open();
  const auto done = finalized.get();
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(nlohmann::json::parse(done.json)["status"], "completed");
  // Each queued engine command runs only after completion and is refused, since no session is
  // recording or paused by then.
  for (auto& answer : behind) {
    const auto refused = answer.get();
    EXPECT_FALSE(refused.ok) << refused.json;
  }
  EXPECT_EQ(call("smart_capture_snapshot").json, "null");
}

}  // namespace
}  // namespace velotra_desktop_lib
