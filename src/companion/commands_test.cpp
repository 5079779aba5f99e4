// The companion's commands through the app's own shell, and the recording commands that
// tell it a recording started or ended.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.hpp"

#include "capture_macos/fake_backend.hpp"
#include "lib/testing/app_fixture.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib {
namespace {

namespace cm = capture_macos;

// Each test gets its own data directory and a full app from AppFixture; `call` invokes a shell
// command with an empty JSON argument object and blocks on its answer.
struct CompanionCommands : ::testing::Test {
  CompanionCommands() { setenv("XDG_DATA_HOME", temp.path().c_str(), 1); }
  shell::fake::Answer call(const std::string& name) { return f.shell_backend->invoke(name, "{}").get(); }
  test_tools::TempDir temp{"velotra-data"};
  testing::AppFixture f;
};

TEST_F(CompanionCommands, SnapshotFollowsTheRecordingAndResetIsRefusedDuringIt) {
  auto before = call("companion_snapshot");
  ASSERT_TRUE(before.ok);
  auto snapshot = nlohmann::json::parse(before.json);
  EXPECT_EQ(snapshot["port"], 43111);
  EXPECT_EQ(snapshot["recording"], false);
  EXPECT_FALSE(snapshot.contains("sessionId"));
  // No "null" anywhere in the text: fields without a value are left out of the snapshot, not
  // written as null.
  EXPECT_EQ(before.json.find("null"), std::string::npos);

  // Fake window 7 is both in the shareable content and the queued picker result, so selecting a
  // window target and starting a capture succeed without a real screen.
  cm::ShareableContent content;
  content.windows.push_back({7, {0, 0, 800, 600}, 42});
  f.capture.screen->set_content(content);
  f.capture.screen->queue_picker_outcome(cm::fake::picked_window(7, 42, {0, 0, 800, 600}));
  ASSERT_TRUE(f.shell_backend->invoke("select_smart_capture_target", R"({"target":"window"})").get().ok);
  auto started = call("start_smart_capture");
  ASSERT_TRUE(started.ok) << started.json;
  snapshot = nlohmann::json::parse(call("companion_snapshot").json);
  EXPECT_EQ(snapshot["recording"], true);
  // The snapshot's session id must be the one start_smart_capture returned.
  EXPECT_EQ(snapshot["sessionId"], nlohmann::json::parse(started.json)["sessionId"]);

  // Resetting the pairing is refused while a recording runs; the test expects this exact error
  // text.
  const auto refused = call("reset_companion_pairing");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("녹화를 완료한 뒤 Chrome 확장 연결을 초기화하세요.")");

  ASSERT_TRUE(call("finalize_smart_capture").ok);
  snapshot = nlohmann::json::parse(call("companion_snapshot").json);
  EXPECT_EQ(snapshot["recording"], false);
  EXPECT_FALSE(snapshot.contains("sessionId"));
}

TEST_F(CompanionCommands, AFailedStartTellsTheCompanionNothing) {
  // Start fails because no target was selected, and the snapshot must still show no recording.
  EXPECT_FALSE(call("start_smart_capture").ok);  // no target selected
  EXPECT_EQ(nlohmann::json::parse(call("companion_snapshot").json)["recording"], false);
}

}  // namespace
}  // namespace velotra_desktop_lib

namespace velotra_desktop_lib {
namespace {

// Names of this process's threads.
std::vector<std::string> thread_names() {
  // Reads each thread's name from /proc/self/task/<tid>/comm and drops the trailing newline the
  // file ends with.
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = test_tools::slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// A listener left running after the app's end would call into a torn-down engine and page.
TEST(CompanionListener, EndsWithTheApp) {
  test_tools::TempDir temp{"velotra-data"};
  setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  auto listening = [] {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), base::os_thread_name("velotra-chrome-companion"));
  };
  {
    testing::AppFixture f({}, companion::ServerOptions{.port = 0});
    // Polls up to 500 times at 5 ms, about 2.5 s, because the listener thread may not exist yet
    // when the fixture returns.
    for (int i = 0; i < 500 && listening() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(listening(), 1);
    // The count must drop to zero after terminate and a zero exit, while `f` is still in scope, so
    // the app's own shutdown is what ends the listener.
    f.shell_backend->terminate();
    EXPECT_EQ(f.wait_exit(), 0);
    EXPECT_EQ(listening(), 0);
  }
}

}  // namespace
}  // namespace velotra_desktop_lib
