// "upload_capture_to_cloud" in the assembled app on the fake shell: read, run as a task on the
// app's runtime, and answered, against the test web editor service.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "capture_macos/fake_backend.hpp"
#include "cloud/credential.hpp"
#include "cloud/testing/app_on_service.hpp"
#include "cloud/testing/upload_session.hpp"
#include "lib/run.hpp"
#include "lib/testing/app_fixture.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "shell/fake_backend.hpp"
#include "testing/web_editor_service.hpp"
#include "velotra_config.hpp"

namespace velotra_desktop_lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This single token is both registered with the service and stored as the app's credential, so the
// two sides agree on it.
constexpr std::string_view kToken = "vlt_t_SECRET-app-upload";

// The service is built once for the suite and cleared in each test's constructor, while each test
// starts and stops its own app.
struct UploadApp : ::testing::Test, testing::AppOnService {
  static void SetUpTestSuite() { service = std::make_unique<web_editor_service::Service>("vlt_p_"); }
  static void TearDownTestSuite() { service.reset(); }

  // XDG_DATA_HOME is set before start(), because `captures` is built under the same directory and
  // sessions there must be accepted. The journal and service are emptied so earlier tests leave no
  // entries, tokens or projects behind.
  UploadApp() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    testing::Journal::get().drain();
    service->reset();
    service->add_token(std::string(kToken));
    EXPECT_TRUE(cloud::write_credential(*secrets, {service->https_origin(), std::string(kToken), "vlt_t_SECRE"}));
    start(*service);
  }
  // The app stops before the variable is cleared; `data`, and with it the directory, is destroyed
  // after this body.
  ~UploadApp() override {
    stop();
    ::unsetenv("XDG_DATA_HOME");
  }

  // The path is escaped through json so that any character survives, but commands is spliced in
  // raw so tests can send malformed text. get() blocks until the shell answers.
  shell::fake::Answer upload(const fs::path& directory, const std::string& commands) {
    return shell_backend
        ->invoke("upload_capture_to_cloud",
                 R"({"directory":)" + json(directory.string()).dump() + R"(,"commands":)" + commands + "}")
        .get();
  }

  static inline std::unique_ptr<web_editor_service::Service> service;
  test_tools::TempDir data{"velotra-upload-app"};
  fs::path captures = data.path() / std::string(velotra_config::kIdentifier) / "captures";
};

// On success the answer carries the first project's edit URL, the session directory is gone, and
// the service holds the project as finalized.
TEST_F(UploadApp, ASessionUnderCapturesBecomesAProject) {
  testing::Session s(captures);
  auto a = upload(s.dir, s.commands_text);
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(json::parse(a.json)["marqenUrl"], service->https_origin() + "/projects/p1/edit");
  EXPECT_FALSE(fs::exists(s.dir));
  EXPECT_TRUE(service->projects()["p1"]["finalized"].get<bool>());
}

// A session outside the app's captures folder gets invalid_capture, and a step without
// clientStepId fails argument reading with the reader's text behind a fixed prefix. Both leave the
// directory in place.
TEST_F(UploadApp, RefusedArgumentsAndPlacesSendNothing) {
  fs::create_directories(captures);
  testing::Session outside;  // its own captures folder, not the app's
  auto a = upload(outside.dir, outside.commands_text);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json)["code"], "invalid_capture");
  EXPECT_TRUE(fs::exists(outside.dir));

  testing::Session s(captures);
  a = upload(s.dir, R"({"projectId":"p1","project":null,"assets":[],"steps":[{"x":1}]})");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(json::parse(a.json).get<std::string>().rfind(
                "invalid args `commands` for command `upload_capture_to_cloud`: missing field `clientStepId`", 0),
            0U)
      << a.json;
  EXPECT_TRUE(fs::exists(s.dir));
  // Checked after both refusals: neither may have reached the project API.
  for (const json& e : service->log()) EXPECT_FALSE(std::string(e["path"]).starts_with("/api/projects"));
}

}  // namespace
}  // namespace velotra_desktop_lib
