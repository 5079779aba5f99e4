// The link inside the assembled app on the fake shell: the three commands, deep links from
// the shell's intake, and a pairing whose exchange runs on the app's own task runtime
// against the test web editor service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture_macos/fake_backend.hpp"
#include "cloud/manager.hpp"
#include "cloud/testing/app_on_service.hpp"
#include "lib/run.hpp"
#include "lib/testing/app_fixture.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "shell/fake_backend.hpp"
#include "test_tools/eventually.hpp"
#include "testing/web_editor_service.hpp"

namespace velotra_desktop_lib {
namespace {

using nlohmann::json;

// The service is created once per suite and shared. Each test's constructor resets it and starts a
// fresh app on it through AppOnService::start.
struct CloudApp : ::testing::Test, testing::AppOnService {
  static void SetUpTestSuite() { service = std::make_unique<web_editor_service::Service>("vlt_p_"); }
  static void TearDownTestSuite() { service.reset(); }

  CloudApp() {
    // The journal is drained first, so what an earlier test left does not carry into this one.
    testing::Journal::get().drain();
    service->reset();
    start(*service);
  }

  // invoke returns a future, and get blocks until the app answers the command.
  shell::fake::Answer call(const std::string& name) { return shell_backend->invoke(name).get(); }
  std::vector<shell::fake::Emitted> emitted() {
    std::vector<shell::fake::Emitted> out;
    // The emitted list is copied inside on_main, so it is read on the shell's main thread.
    shell_backend->on_main([&] { out = shell_backend->emitted; });
    return out;
  }
  std::string pending_state() {
    // Takes everything after the first "state=" (6 characters) in the most recently opened URL. A
    // begin call must have opened one first.
    const std::string opened = opener->calls().back();
    return opened.substr(opened.find("state=") + 6);
  }

  static inline std::unique_ptr<web_editor_service::Service> service;
};

// Covers a disconnected snapshot, a begin that opens the connect page, an opener failure, and a
// refused secret removal. Both failures map to retryable local_io_failed. None of these commands
// emits an event.
TEST_F(CloudApp, TheCommandsAnswerTheLinksSnapshots) {
  const std::string origin = service->https_origin();
  auto a = call("desktop_connection_snapshot");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"status":"disconnected","apiBaseUrl":")" + origin +
                        R"(","prefix":null,"lastError":null,"targetProjectId":null,"expectedRevision":null})");
  a = call("begin_desktop_connection");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.json)["status"], "waiting-for-browser");
  EXPECT_TRUE(opener->calls().back().starts_with("open " + origin + "/desktop/connect?state="));
  opener->fail_with("xdg-open is missing");
  a = call("begin_desktop_connection");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"code":"local_io_failed","message":"xdg-open is missing","retryable":true})");
  // A token is stored so that disconnect has a secret to remove; the refusal makes the removal
  // fail.
  secrets->refuse_removes("locked");
  ASSERT_TRUE(secrets->write("cloud-api-token", "x"));
  a = call("disconnect_desktop_connection");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"code":"local_io_failed","message":"locked","retryable":true})");
  secrets->refuse_removes(std::nullopt);
  a = call("disconnect_desktop_connection");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.json)["status"], "disconnected");
  EXPECT_TRUE(emitted().empty());
}

TEST_F(CloudApp, DeepLinksFromTheShellPairTheAppAndSetTheImportTarget) {
  ASSERT_TRUE(call("begin_desktop_connection").ok);
  const std::string callback = service->sign_in_callback(pending_state());
  // The service answers once the import link has been taken too.
  service->script("pair", json::array({{{"hold", true}, {"answer", true}}}));
  shell_backend->open_urls({callback, "velotra://import?targetProjectId=p_1&expectedRevision=2"});
  service->wait_held("pair");
  EXPECT_EQ(emitted().size(), 2U);
  service->release("pair");

  // The exchange ends on the runtime once the reply is in.
  std::vector<shell::fake::Emitted> events;
  // The connected event arrives from the runtime asynchronously, so the test polls for up to 30
  // seconds.
  test_tools::eventually(
      [&] {
        events = emitted();
        return events.size() >= 3;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(events.size(), 3U);
  for (const auto& e : events) EXPECT_EQ(e.event, "desktop-connection-updated");
  EXPECT_EQ(json::parse(events[0].payload)["status"], "exchanging");
  EXPECT_EQ(json::parse(events[1].payload)["targetProjectId"], "p_1");
  const auto connected = json::parse(events[2].payload);
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["targetProjectId"], "p_1");

  const auto snapshot = json::parse(call("desktop_connection_snapshot").json);
  EXPECT_EQ(snapshot, connected);
  const std::string prefix = snapshot["prefix"];
  // The stored API token must begin with the prefix that the snapshot reports.
  EXPECT_TRUE(json::parse(secrets->items().at("cloud-api-token"))["apiToken"].get<std::string>().starts_with(prefix));
  std::vector<shell::WindowOp> ops;
  shell_backend->on_main([&] { ops = shell_backend->windows["main"].ops; });
  // Taking the links brings the main window up: it is shown, then focused, in that order.
  EXPECT_EQ(ops, (std::vector<shell::WindowOp>{shell::WindowOp::Show, shell::WindowOp::Focus}));
}

}  // namespace
}  // namespace velotra_desktop_lib
