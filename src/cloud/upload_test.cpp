// The upload against the test web editor service over real HTTPS on loopback.
#include "cloud/upload.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cloud/credential.hpp"
#include "cloud/manager.hpp"
#include "cloud/outbox.hpp"
#include "cloud/testing/recording_link_app.hpp"
#include "cloud/testing/upload_session.hpp"
#include "json/writer.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/digest.hpp"
#include "platform/faulty_file_system.hpp"
#include "platform/memory_secret_store.hpp"
#include "test_tools/temp_dir.hpp"
#include "testing/web_editor_service.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::hex_of;
using testing::Session;

// kPrefix goes both to the service constructor and to every config(). kToken is registered with
// the service and stored as the credential in SetUp, so each run's requests carry a token the
// service accepts.
constexpr std::string_view kPrefix = "vlt_p_";
constexpr std::string_view kToken = "vlt_t_SECRET-7f3a-upload";

// The requests of a first upload, in order, and the route each goes to.
const std::vector<std::pair<std::string, std::string>> kFirstUpload = {
    {"create", "POST /api/projects"},
    {"asset", "POST /api/projects/p1/assets"},
    {"asset", "POST /api/projects/p1/assets"},
    {"step", "POST /api/projects/p1/steps"},
    {"finalize", "POST /api/projects/p1/finalize"},
};

// One service serves the whole suite. Each test, and each loop iteration that calls SetUp again,
// starts from a reset service that knows only kToken, plus a stored credential for its origin.
struct Upload : ::testing::Test {
  // The service is created before any fixture instance exists. This matters because the manager
  // member's initializer calls config(), which reads the service's origin and CA file.
  static void SetUpTestSuite() { service = std::make_unique<web_editor_service::Service>(std::string(kPrefix)); }
  static void TearDownTestSuite() { service.reset(); }
  void SetUp() override {
    // Clearing the service first makes requests() and projects() see only this test's or this
    // iteration's traffic; several checks expect exact counts such as one request.
    service->reset();
    service->add_token(std::string(kToken));
    // The credential names the service's own HTTPS origin; RefusedBeforeAnyRequest shows that one
    // for another origin ends as not_connected before any request.
    ASSERT_TRUE(write_credential(*secrets, {service->https_origin(), std::string(kToken), "vlt_t_SECRE"}));
  }

  static CloudConfig config() { return {service->https_origin(), std::string(kPrefix), service->ca_file(), false}; }

  // Runs one upload through the fixture's manager with the given file system. A test can pass a
  // FaultyFileSystem that traces or breaks file operations while the network side stays real.
  base::Result<CloudUploadSnapshot, CloudError> run(const Session& s, platform::FileSystem& files) const {
    return manager.upload({files, s.captures}, s.dir.string(), s.commands());
  }
  base::Result<CloudUploadSnapshot, CloudError> run(const Session& s) const { return run(s, real); }

  // "POST /api/projects/p1/steps" for each API request since the last reset.
  static std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const json& entry : service->log()) {
      // Entries whose path is outside /api/projects are dropped, so only API traffic is compared
      // with the routes of kFirstUpload.
      const std::string path = entry["path"];
      if (path.starts_with("/api/projects")) out.push_back(std::string(entry["method"]) + " " + path);
    }
    return out;
  }
  // Returns the routes of kFirstUpload from index `from` to the end. tail(0) is the whole first
  // upload; tail(3) is just the step and finalize requests.
  static std::vector<std::string> tail(std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < kFirstUpload.size(); ++i) out.push_back(kFirstUpload[i].second);
    return out;
  }

  // The one project, with every asset and step once, in order, and finalized.
  static void expect_one_whole_project(const Session& s) {
    const json projects = service->projects();
    ASSERT_EQ(projects.size(), 1U) << projects.dump();
    const json& p = projects["p1"];
    EXPECT_TRUE(p["finalized"].get<bool>());
    ASSERT_EQ(p["assets"].size(), 2U) << p.dump();
    EXPECT_EQ(p["assets"][0]["assetId"], "a1");
    EXPECT_EQ(p["assets"][0]["sha256"], hex_of(s.one));
    EXPECT_EQ(p["assets"][1]["assetId"], "a2");
    ASSERT_EQ(p["steps"].size(), 1U);
    EXPECT_EQ(p["steps"][0]["clientStepId"], "s1");
    // Revision 5: the create leaves 1 and each of the four later requests raises it by one. This
    // matches the expectedRevision values 2, 3 and 4 that the first test reads from the bodies.
    EXPECT_EQ(p["revision"], 5);
  }

  // The `k`th request of the first upload gets `reply`; those before it on its route are answered.
  static void script_request(std::size_t k, json reply) {
    // Replies are scripted per route, so earlier requests on the same route get plain answers
    // first. With k = 2 (second asset), "asset" gets [answer, reply]; with k = 3 (step), "step"
    // gets [reply] alone.
    const std::string route = kFirstUpload[k].first;
    json replies = json::array();
    for (std::size_t i = 0; i < k; ++i) {
      if (kFirstUpload[i].first == route) replies.push_back({{"answer", true}});
    }
    replies.push_back(std::move(reply));
    service->script(route, replies);
  }

  // The next upload sends exactly the requests from the `k`th of the first upload on, and
  // leaves the one whole project and no session.
  void resume_from(const Session& s, std::size_t k) const {
    // Counting before the run lets the slice below hold only this run's requests. With k = 2 that
    // slice must be exactly asset, asset, step... no: asset (second), step, finalize.
    const std::size_t before = requests().size();
    auto done = run(s);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    auto all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), tail(k));
    EXPECT_FALSE(fs::exists(s.dir));
    expect_one_whole_project(s);
  }

  // Static so that SetUpTestSuite, static helpers and every fixture instance reach the same
  // service.
  static inline std::unique_ptr<web_editor_service::Service> service;
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  // Built from config() with the shared secret store, so a test can change the credential the
  // manager reads without rebuilding the manager.
  DesktopCloudManager manager{config(), secrets, std::make_shared<testing::RecordingOpener>()};
  // Mutable because the const run() overloads hand it on as a non-const FileSystem.
  mutable platform::LinuxFileSystem real;
};

TEST_F(Upload, FirstUploadSendsInOrderWithEachRevisionAndRemovesTheSession) {
  Session s;
  // No fault is planned: the wrapper only records each operation on the real file system, for the
  // outbox checks below.
  platform::fake::FaultyFileSystem traced(real);
  auto done = run(s, traced);
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  EXPECT_EQ(
      json::parse(::json::to_compact(*done)),
      json::parse(R"({"status":"completed","projectId":"p1","uploadedAssets":2,"totalAssets":2,)"
                  R"("uploadedSteps":1,"totalSteps":1,"marqenUrl":")" +
                  service->https_origin() + R"(/projects/p1/edit","localOriginalsDeleted":true,"lastError":null})"));
  // The whole first upload, in order, with no request repeated or added.
  EXPECT_EQ(requests(), tail(0));
  EXPECT_FALSE(fs::exists(s.dir));
  expect_one_whole_project(s);

  const json log = service->log();
  std::vector<json> api;
  for (const json& e : log) {
    if (std::string(e["path"]).starts_with("/api/projects")) api.push_back(e);
  }
  ASSERT_EQ(api.size(), 5U);
  for (const json& e : api) {
    bool bearer = false;
    // Headers are logged as name/value pairs. Every API request must carry the bearer header built
    // from kToken.
    for (const json& h : e["headers"]) bearer |= h[0] == "Authorization" && h[1] == "Bearer " + std::string(kToken);
    EXPECT_TRUE(bearer) << e.dump();
  }
  EXPECT_EQ(api[0]["body"], R"({"id":"p1","title":"t"})");
  const std::string form = api[2]["body"];
  // api[2] is the second asset's multipart form. Each field value sits between the empty line and
  // a CRLF: ratio 1.5, the capture JSON written compactly, and revision 2 after the create and
  // first asset.
  EXPECT_NE(form.find("name=\"devicePixelRatio\"\r\n\r\n1.5\r\n"), std::string::npos);
  EXPECT_NE(form.find("name=\"capture\"\r\n\r\n{\"a\":\"b\",\"z\":1}\r\n"), std::string::npos);
  EXPECT_NE(form.find("name=\"expectedRevision\"\r\n\r\n2\r\n"), std::string::npos);
  // The first asset's form carries ratio 2, printed without a fraction.
  EXPECT_NE(std::string(api[1]["body"]).find("name=\"devicePixelRatio\"\r\n\r\n2\r\n"), std::string::npos);
  // The step is sent at revision 3 and the finalize at 4; each body is exact JSON text.
  EXPECT_EQ(api[3]["body"], R"({"clientStepId":"s1","expectedRevision":3,"title":"Click"})");
  EXPECT_EQ(api[4]["body"], R"({"expectedRevision":4})");

  // Each rename of cloud-outbox.tmp onto the outbox path is one complete outbox record. Five
  // requests giving five records means a record is written after each of them, the create
  // included.
  int outbox_writes = 0;
  for (const platform::fake::Call& call : traced.trace()) {
    if (call.op == platform::fake::Operation::rename) {
      EXPECT_EQ(call.path.filename(), "cloud-outbox.tmp");
      EXPECT_EQ(call.to, s.outbox());
      ++outbox_writes;
    }
  }
  EXPECT_EQ(outbox_writes, 5);

  // After the session directory is gone, uploading it again fails as local I/O and sends nothing
  // new.
  auto again = run(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "local_io_failed");
}

TEST_F(Upload, ResumesAfterA503AtEveryRequest) {
  const std::string_view codes[] = {"project_create_failed", "asset_upload_failed", "asset_upload_failed",
                                    "step_upload_failed", "finalize_failed"};
  for (std::size_t k = 0; k < kFirstUpload.size(); ++k) {
    SCOPED_TRACE(k);
    // SetUp is called again so each k starts from a reset service; the manager and secret store
    // stay the fixture's.
    SetUp();
    Session s;
    json replies = json::array();
    // The same scripting as script_request: earlier requests on this route are answered, then the
    // 503 whose body holds kToken.
    for (std::size_t i = 0; i < k; ++i) {
      if (kFirstUpload[i].first == kFirstUpload[k].first) replies.push_back({{"answer", true}});
    }
    replies.push_back({{"status", 503}, {"body", std::string(kToken) + " body"}});
    service->script(kFirstUpload[k].first, replies);

    auto failed = run(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, codes[k]);
    // The message carries only the status line, so the body, which contains the token, never
    // reaches the error.
    EXPECT_EQ(failed.error().message, "Velotra API 요청에 실패했습니다 (503 Service Unavailable)");
    EXPECT_TRUE(failed.error().retryable);
    // A failed create leaves no outbox; otherwise the outbox shows what was acknowledged. With k =
    // 3 (step fails): revision 3, both assets, no step. With k = 4: revision 4, two assets, one
    // step, not finalized.
    if (k == 0) {
      EXPECT_FALSE(fs::exists(s.outbox()));
    } else {
      auto outbox = parse_outbox(test_tools::slurp(s.outbox()));
      ASSERT_TRUE(outbox) << outbox.error();
      EXPECT_TRUE(outbox->project_created);
      EXPECT_EQ(outbox->project_revision, k);
      // The count is k − 1 because the create comes first, capped at the session's two assets.
      EXPECT_EQ(outbox->uploaded_asset_ids.ids.size(), std::min<std::size_t>(k - 1, 2));
      EXPECT_EQ(outbox->uploaded_step_ids.ids.size(), k > 3 ? 1U : 0U);
      EXPECT_FALSE(outbox->finalized);
    }
    resume_from(s, k);
  }
}

TEST_F(Upload, ResumesAfterTheAppIsKilledAtEveryRequest) {
  for (std::size_t k = 0; k < kFirstUpload.size(); ++k) {
    SCOPED_TRACE(k);
    SetUp();
    Session s;
    const std::string route = kFirstUpload[k].first;
    // Held, then applied after the app is gone: done on the service, never recorded here.
    script_request(k, {{"hold", true}, {"answer", true}});
    // The upload runs in a forked child, so the process doing it can be killed in the middle of a
    // request.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)run(s);
      ::_exit(0);
    }
    // Waits until the service holds the kth request, so the kill lands while it is in flight. The
    // release then applies it on the service, though the dead child never recorded it in its
    // outbox.
    service->wait_held(route);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died by the signal, not finished the upload on its own.
    EXPECT_TRUE(WIFSIGNALED(status));
    service->release(route);

    // A fresh run must cope with the request applied behind its back and still leave one whole
    // project.
    auto done = run(s);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_FALSE(fs::exists(s.dir));
    expect_one_whole_project(s);
  }
}

// The app dies at each file operation of an upload in turn, whichever of its threads makes it
// (validation, an asset read ahead of its request, an outbox record on its way to the disk):
// the next upload always ends with the one whole project. So does one whose operation fails
// as a full disk would.
TEST_F(Upload, ResumesAfterTheAppDiesOrADiskFailsAtEveryFileOperation) {
  // A probe upload on a separate session counts the file operations of a complete upload. Every
  // later case picks one operation number in 1..operations.
  Session probe;
  platform::fake::FaultyFileSystem traced(real);
  ASSERT_TRUE(run(probe, traced));
  const std::uint64_t operations = traced.operation_count();
  ASSERT_GT(operations, 30U) << "five outbox records of six operations each, and the reads";
  const struct {
    const char* fault;
    std::function<void(platform::fake::FaultyFileSystem&, std::uint64_t)> plan;
  } faults[] = {
      {"crash", [](platform::fake::FaultyFileSystem& f, std::uint64_t n) { f.crash_at(n); }},
      {"ENOSPC", [](platform::fake::FaultyFileSystem& f, std::uint64_t n) { f.fail_at(n, ENOSPC); }},
  };
  for (const auto& fault : faults) {
    // Each n forks a child whose FaultyFileSystem stops at operation n, either by ending the
    // process (crash) or by failing that one call with ENOSPC.
    for (std::uint64_t n = 1; n <= operations; ++n) {
      SCOPED_TRACE(std::string(fault.fault) + " at operation " + std::to_string(n));
      SetUp();
      Session s;
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        platform::fake::FaultyFileSystem faulty(real);
        fault.plan(faulty, n);
        (void)run(s, faulty);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Both kinds end in a normal exit: a crash exits with kCrashExitCode, and after an ENOSPC
      // failure run returns and the child reaches _exit(0).
      ASSERT_TRUE(WIFEXITED(status));
      if (std::string_view(fault.fault) == "crash") {
        EXPECT_EQ(WEXITSTATUS(status), platform::fake::kCrashExitCode);
      }
      // Whatever operation the child stopped at, an outbox found at its final name must parse, so
      // no half-written record may ever sit there.
      if (fs::exists(s.outbox())) {
        auto outbox = parse_outbox(test_tools::slurp(s.outbox()));
        EXPECT_TRUE(outbox) << outbox.error();
      }
      // A remaining directory means the child stopped before finishing, and the parent's run on
      // the real file system must complete it. No directory means the child finished and deleted
      // it itself.
      if (fs::exists(s.dir)) {
        auto done = run(s);
        ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
      }
      EXPECT_FALSE(fs::exists(s.dir));
      expect_one_whole_project(s);
    }
  }
}

TEST_F(Upload, AFailedDeletionLeavesAFinalizedOutboxAndIsRetriedAlone) {
  Session probe;
  platform::fake::FaultyFileSystem traced(real);
  ASSERT_TRUE(run(probe, traced));
  // Keeps the number of the last remove_tree operation of the probe upload. Replayed with EBUSY
  // below, it fails only that deletion while every request succeeds.
  std::uint64_t removal = 0;
  for (const platform::fake::Call& call : traced.trace()) {
    if (call.op == platform::fake::Operation::remove_tree) removal = call.number;
  }
  ASSERT_NE(removal, 0U);

  SetUp();
  Session s;
  platform::fake::FaultyFileSystem failing(real);
  failing.fail_at(removal, EBUSY);
  auto failed = run(s, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "local_io_failed");
  EXPECT_TRUE(failed.error().retryable);
  ASSERT_TRUE(fs::exists(s.dir));
  auto outbox = parse_outbox(test_tools::slurp(s.outbox()));
  ASSERT_TRUE(outbox) << outbox.error();
  // The service side is complete, and the outbox records that with finalized.
  EXPECT_TRUE(outbox->finalized);

  const std::size_t before = requests().size();
  auto done = run(s);
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  // The retry sends no request at all: with a finalized outbox only the deletion is left to do.
  EXPECT_EQ(requests().size(), before);
  EXPECT_FALSE(fs::exists(s.dir));
}

TEST_F(Upload, StatusesAndRevisionHeadersOfTheService) {
  struct Case {
    json reply;
    std::string_view code;
    bool retryable;
    std::string_view message;
  };
  // 429, 502 and the unknown 599 are retryable; 400, 401, 404 and 409 are not. A 201 without a
  // revision header, or with "-1", is missing_project_revision. A 302 is not followed, and a cut
  // before the headers is network_unavailable.
  const Case cases[] = {
      {{{"status", 429}}, "project_create_failed", true, "Velotra API 요청에 실패했습니다 (429 Too Many Requests)"},
      {{{"status", 502}}, "project_create_failed", true, "Velotra API 요청에 실패했습니다 (502 Bad Gateway)"},
      {{{"status", 400}}, "project_create_failed", false, "Velotra API 요청에 실패했습니다 (400 Bad Request)"},
      {{{"status", 401}}, "project_create_failed", false, "Velotra API 요청에 실패했습니다 (401 Unauthorized)"},
      {{{"status", 404}}, "project_create_failed", false, "Velotra API 요청에 실패했습니다 (404 Not Found)"},
      {{{"status", 409}}, "project_create_failed", false, "Velotra API 요청에 실패했습니다 (409 Conflict)"},
      {{{"status", 599}}, "project_create_failed", true, "Velotra API 요청에 실패했습니다 (599 <unknown status code>)"},
      {{{"status", 201}}, "missing_project_revision", false, "서버 응답에 project revision이 없습니다."},
      {{{"status", 201}, {"headers", {{"X-Project-Revision", "-1"}}}}, "missing_project_revision", false, ""},
      {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/api/projects"}}}},
       "project_create_failed",
       false,
       "Velotra API 요청에 실패했습니다 (302 Found)"},
      {{{"cut", "before-headers"}}, "network_unavailable", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    SetUp();
    Session s;
    json reply = c.reply;
    // Every reply body carries kToken, and the check on "SECRET" below makes sure none of it
    // reaches the message.
    reply["body"] = std::string(kToken) + " in the body";
    service->script("create", json::array({reply}));
    auto failed = run(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().retryable, c.retryable);
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_EQ(failed.error().message.find("SECRET"), std::string::npos);
    // The create failed, so nothing was acknowledged and no outbox exists.
    EXPECT_FALSE(fs::exists(s.outbox()));
    // One request only: the client neither retries the create nor follows the 302.
    EXPECT_EQ(requests().size(), 1U);
  }
}

TEST_F(Upload, ARequestAppliedWithoutAnAnswerFailsOnceAndTheNextUploadResumes) {
  // Every request after the create goes out where the one before it was answered.
  for (std::size_t k = 0; k < kFirstUpload.size(); ++k) {
    SCOPED_TRACE(k);
    SetUp();
    Session s;
    // The kth request is applied on the service, then its connection is cut before any header, so
    // the client never learns it succeeded.
    script_request(k, {{"answer", true}, {"cut", "before-headers"}});

    auto failed = run(s);
    // A success here would mean the client sent the request again on its own; with that, the rest
    // of the case has nothing left to check.
    EXPECT_FALSE(failed) << "the request was sent again";
    if (failed) continue;
    EXPECT_EQ(failed.error().code, "network_unavailable");
    EXPECT_TRUE(failed.error().retryable);
    auto first = tail(0);
    // Exactly the first k + 1 requests: the kth went out once and nothing followed it.
    EXPECT_EQ(requests(), std::vector<std::string>(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(k) + 1));
    if (k == 0) {
      EXPECT_FALSE(fs::exists(s.outbox()));
    } else {
      auto outbox = parse_outbox(test_tools::slurp(s.outbox()));
      ASSERT_TRUE(outbox) << outbox.error();
      // Revision k: the outbox holds only what was acknowledged before the cut request.
      EXPECT_EQ(outbox->project_revision, k);
    }

    // The service took it; the outbox did not: the next command sends it once more.
    resume_from(s, k);
  }
}

// A service that takes a request and never answers ends the upload within the stall window
// as no reply, and the next upload resumes at that request.
TEST_F(Upload, AStalledRequestEndsAsNoReplyAndTheNextUploadResumes) {
  CloudConfig cfg = config();
  // Shortened to 2 s on a separate manager, so the fixture's manager keeps its own config.
  cfg.stall_window = std::chrono::milliseconds(2000);
  DesktopCloudManager stalling{cfg, secrets, std::make_shared<testing::RecordingOpener>()};
  Session s;
  // The first asset request (index 1) is held by the service, with a 500 it does not send until
  // released.
  script_request(1, {{"hold", true}, {"status", 500}});
  const auto start = std::chrono::steady_clock::now();
  auto failed = stalling.upload({real, s.captures}, s.dir.string(), s.commands());
  // The service would hold it for 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Released before resuming; resume_from(s, 1) then expects the first asset to be sent again,
  // after no new create.
  service->release("asset");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "network_unavailable");
  EXPECT_TRUE(failed.error().retryable);
  resume_from(s, 1);
}

TEST_F(Upload, TheHeadOfAnAnswerDecidesWhateverFollowsIt) {
  struct Case {
    std::string_view name;
    json reply;             // for every request
    std::string_view code;  // empty: the upload completes
  };
  // 2 << 20 is 2,097,152 bytes, which is 2 MiB.
  constexpr int kLarge = 2 << 20;
  // Success replies with large, cut-off or truncated bodies still let the upload complete, since
  // status and headers decide. A 503 stays project_create_failed even when its body is large or
  // cut, and no later request goes out.
  const Case cases[] = {
      {"2 MiB body", {{"answer", true}, {"body_size", kLarge}}, ""},
      {"cut after the headers", {{"answer", true}, {"cut", "after-headers"}}, ""},
      {"cut in the body", {{"answer", true}, {"cut", "mid-body"}, {"body_size", 4096}}, ""},
      {"503 with a 2 MiB body", {{"status", 503}, {"body_size", kLarge}}, "project_create_failed"},
      {"503 cut after the headers", {{"status", 503}, {"cut", "after-headers"}}, "project_create_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Session s;
    for (const std::string_view route : {"create", "step", "finalize"}) service->script(route, json::array({c.reply}));
    // The asset route is scripted twice, once for each of the session's two assets.
    service->script("asset", json::array({c.reply, c.reply}));
    auto done = run(s);
    if (c.code.empty()) {
      EXPECT_TRUE(done) << done.error().code << " " << done.error().message;
      if (!done) continue;
      EXPECT_EQ(requests(), tail(0));
      expect_one_whole_project(s);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, c.code);
      EXPECT_EQ(requests().size(), 1U);
    }
  }
}

// An asset form written by hand, as the service expects it for p1 at revision 1, so that
// each case can bend one rule of RFC 2046 or RFC 7578.
struct RawForm {
  std::string boundary = "b0und4ry";
  std::string content_type;  // empty: multipart/form-data with `boundary`
  std::string preamble;      // with its CRLF
  std::string padding;       // after every boundary
  std::string epilogue = "\r\n";
  // Header lines, each with its CRLF, and the content.
  std::vector<std::pair<std::string, std::string>> parts;
  std::function<void(std::string&)> edit;  // of the whole text

  // The default content has LF, a CR and "--b0und", a prefix of the boundary that never forms a
  // whole delimiter line. A correct reader keeps it as content, and the sha256 field is computed
  // from it so the form agrees with itself.
  explicit RawForm(const std::string& file = "\x89PNG\nline\n--b0und\r") {
    const std::pair<std::string_view, std::string> fields[] = {
        {"assetId", "a1"},
        {"clientUploadId", "desktop-a1"},
        {"width", "2"},
        {"height", "2"},
        {"cssWidth", "2"},
        {"cssHeight", "2"},
        {"devicePixelRatio", "1"},
        {"mimeType", "image/png"},
        {"producer", "desktop"},
        {"capture", "{}"},
        {"sha256", hex_of(file)},
        {"capturedAt", "2026-01-01T00:00:00Z"},
        {"expectedRevision", "1"},
    };
    // One part per field, each header line ending in CRLF. The file part follows at index 13.
    for (const auto& [name, value] : fields) {
      parts.emplace_back("Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", value);
    }
    parts.emplace_back(
        "Content-Disposition: form-data; name=\"file\"; filename=\"a1.png\"\r\nContent-Type: image/png\r\n", file);
  }
  [[nodiscard]] std::string type() const {
    // An explicit content_type wins, letting a case name a boundary that differs from, or
    // decorates, the one written in the body.
    return content_type.empty() ? "multipart/form-data; boundary=" + boundary : content_type;
  }
  [[nodiscard]] std::string text() const {
    std::string out = preamble;
    for (const auto& [headers, content] : parts) {
      // A part is the dash-boundary, padding, CRLF, its headers, an empty line, the content and a
      // CRLF. With defaults the first is "--b0und4ry\r\nContent-Disposition: form-data;
      // name=\"assetId\"\r\n\r\na1\r\n".
      out += "--" + boundary + padding + "\r\n" + headers + "\r\n" + content + "\r\n";
    }
    out += "--" + boundary + "--" + padding + epilogue;
    // The edit runs last, on the finished text, so it can break framing that the fields above
    // cannot.
    if (edit) edit(out);
    return out;
  }
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again. Replacing CRLF with LF makes one pass.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST_F(Upload, TheServiceReadsAssetFormsAsStrictlyAsTheStandards) {
  struct Case {
    std::string_view name;
    std::function<void(RawForm&)> change;
    long status;
  };
  // Replaces the header lines of one part. Indexes follow the constructor: 2 is width, 4 is
  // cssWidth and 13 is the file.
  const auto header = [](std::size_t part, std::string text) {
    return [part, text](RawForm& f) { f.parts[part].first = text; };
  };
  // A boundary and the Content-Type parameter that names it, quoted or as a bare token.
  const auto boundary = [](std::string value, bool quoted) {
    return [value, quoted](RawForm& f) {
      f.boundary = value;
      f.content_type = "multipart/form-data; boundary=" + (quoted ? "\"" + value + "\"" : value);
    };
  };
  // A 70-character boundary is accepted. Both 71 and the 72 of "velotra-" plus 64 letters are
  // refused.
  const Case cases[] = {
      {"as the client writes it", [](RawForm&) {}, 201},
      {"a boundary of 70", [](RawForm& f) { f.boundary = std::string(70, 'b'); }, 201},
      {"quoted boundary with blanks and colons", boundary("a b:c=d", true), 201},
      {"media type in capitals, blanks before the parameter",
       [](RawForm& f) { f.content_type = "Multipart/Form-Data ; boundary=b0und4ry"; }, 201},
      {"transport padding", [](RawForm& f) { f.padding = " \t "; }, 201},
      {"preamble and epilogue",
       [](RawForm& f) {
         f.preamble = "not read\r\n";
         f.epilogue = "\r\nnot read either";
       },
       201},
      {"no epilogue, not even a CRLF", [](RawForm& f) { f.epilogue = ""; }, 201},
      {"a boundary of 72", [](RawForm& f) { f.boundary = "velotra-" + std::string(64, 'a'); }, 400},
      {"a boundary of 71", [](RawForm& f) { f.boundary = std::string(71, 'b'); }, 400},
      {"an empty boundary", boundary("", true), 400},
      {"a boundary ending in a blank", boundary("b0und4ry ", true), 400},
      {"a boundary character outside bchars", boundary("b0und!ry", true), 400},
      {"an unquoted boundary that needs quotes", boundary("a:b", false), 400},
      {"no boundary parameter", [](RawForm& f) { f.content_type = "multipart/form-data"; }, 400},
      {"the boundary twice",
       [](RawForm& f) { f.content_type = "multipart/form-data; boundary=b0und4ry; boundary=b0und4ry"; }, 400},
      {"not form-data", [](RawForm& f) { f.content_type = "multipart/mixed; boundary=b0und4ry"; }, 400},
      {"framed with LF alone", [](RawForm& f) { f.edit = [](std::string& t) { replace_all(t, "\r\n", "\n"); }; }, 400},
      {"a header line ended by LF alone", header(2, "Content-Disposition: form-data; name=\"width\"\n"), 400},
      {"a bare CR in a header", header(2, "Content-Disposition: form-data;\r name=\"width\"\r\n"), 400},
      {"a boundary line with more than padding", [](RawForm& f) { f.padding = " x"; }, 400},
      {"no close delimiter",
       [](RawForm& f) { f.edit = [](std::string& t) { t.resize(t.size() - std::string("--b0und4ry--\r\n").size()); }; },
       400},
      {"the close delimiter followed by text", [](RawForm& f) { f.epilogue = "tail"; }, 400},
      {"the delimiter inside a part", [](RawForm& f) { f = RawForm("\x89PNG\r\n--b0und4ry!"); }, 400},
      {"headers without the empty line",
       [](RawForm& f) {
         // Drops the empty line after the height part's headers, so its value would have to be
         // read as a header line.
         f.edit = [](std::string& t) { replace_all(t, "name=\"height\"\r\n\r\n", "name=\"height\"\r\n"); };
       },
       400},
      {"a part without Content-Disposition", header(4, ""), 400},
      {"a disposition other than form-data", header(4, "Content-Disposition: attachment; name=\"cssWidth\"\r\n"), 400},
      {"a part without a name", header(4, "Content-Disposition: form-data\r\n"), 400},
      {"a header of another kind",
       header(4, "Content-Disposition: form-data; name=\"cssWidth\"\r\nContent-Language: en\r\n"), 400},
      {"Content-Transfer-Encoding",
       header(13,
              "Content-Disposition: form-data; name=\"file\"; filename=\"a1.png\"\r\nContent-Type: image/png\r\n"
              "Content-Transfer-Encoding: binary\r\n"),
       400},
      {"a file part without a file name",
       header(13, "Content-Disposition: form-data; name=\"file\"\r\nContent-Type: image/png\r\n"), 400},
      {"a file part without Content-Type",
       header(13, "Content-Disposition: form-data; name=\"file\"; filename=\"a1.png\"\r\n"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The client is created directly, so the hand-written form reaches the service without the
    // upload's own form writer.
    auto client = HttpClient::create(config());
    ASSERT_TRUE(client);
    const auto post = [&](const std::string& path, std::string content_type, std::string body) {
      auto response =
          client->send_for_headers({"POST",
                                    service->https_origin() + path,
                                    {"Authorization: Bearer " + std::string(kToken), "Content-Type: " + content_type},
                                    std::move(body)});
      // -1 stands for no response at all, which never equals an expected status.
      return response ? response->status : -1L;
    };
    // The project is created first, so the form's expectedRevision of 1 matches the service's
    // revision.
    ASSERT_EQ(post("/api/projects", "application/json", R"({"id":"p1"})"), 201);
    RawForm form;
    c.change(form);
    EXPECT_EQ(post("/api/projects/p1/assets", form.type(), form.text()), c.status);
    // A refused form must leave the project without any asset.
    EXPECT_EQ(service->projects()["p1"]["assets"].size(), c.status == 201 ? 1U : 0U);
  }
}

TEST_F(Upload, RefusedBeforeAnyRequest) {
  struct Case {
    std::string_view name;
    std::function<void(Upload&, Session&)> setup;
    std::string_view code;
  };
  const Case cases[] = {
      {"no credential", [](Upload& u, Session&) { ASSERT_TRUE(u.secrets->remove(kCredentialAccount)); },
       "not_connected"},
      {"credential for another origin",
       [](Upload& u, Session&) {
         // Overwrites the fixture's credential with one for an origin other than the service's.
         ASSERT_TRUE(write_credential(*u.secrets, {"https://127.0.0.1:1", std::string(kToken), "vlt_t_SECRE"}));
       },
       "not_connected"},
      {"another project's outbox",
       [](Upload&, Session& s) {
         // A well-formed outbox, but for p2 while the session's project is p1.
         test_tools::spit(s.outbox(), R"({"projectId":"p2","projectCreated":true,"uploadedAssetIds":[],)"
                                      R"("uploadedStepIds":[],"finalized":false})");
       },
       "outbox_mismatch"},
      {"outbox syntax", [](Upload&, Session& s) { test_tools::spit(s.outbox(), "{"); }, "local_io_failed"},
      {"swapped after validation is refused when sent",
       [](Upload&, Session& s) { test_tools::spit(s.dir / "assets/a1.png", "other"); }, "hash_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Session s;
    c.setup(*this, s);
    // Every case fails before any network request and leaves the session directory in place.
    auto failed = run(s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(fs::exists(s.dir));
  }
}

TEST_F(Upload, AnOutboxWithoutRevisionAsksForItFirst) {
  Session s;
  // The create is answered and the first asset gets a 503. The service then has p1 at revision 1,
  // and the outbox records the project as created.
  service->script("create", json::array({{{"answer", true}}}));
  ASSERT_TRUE(write_credential(*secrets, {service->https_origin(), std::string(kToken), "vlt_t_SECRE"}));
  // The service has the project at revision 1; the outbox lost its number.
  service->script("asset", json::array({{{"status", 503}}}));
  ASSERT_FALSE(run(s));
  // Overwrites the outbox so that projectRevision is null while projectCreated stays true.
  test_tools::spit(s.outbox(), R"({"projectId":"p1","projectCreated":true,"projectRevision":null,)"
                               R"("uploadedAssetIds":[],"uploadedStepIds":[],"finalized":false})");
  const std::size_t before = requests().size();
  auto done = run(s);
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  auto all = requests();
  ASSERT_GT(all.size(), before);
  // The resume's first request reads the project to learn its revision before sending any asset.
  EXPECT_EQ(all[before], "GET /api/projects/p1");
  expect_one_whole_project(s);
}

TEST_F(Upload, AnImportTargetNamesTheProjectAndIsClearedAfterwards) {
  auto app = std::make_shared<velotra_desktop_lib::testing::RecordingLinkApp>(manager);
  // The deep link sets target t1 and revision 7 on the manager, and its snapshot shows them.
  manager.accept_deep_link(app, "velotra://import?targetProjectId=t1&expectedRevision=7");
  ASSERT_EQ(manager.snapshot().target_project_id, "t1");
  Session s;
  CloudUploadCommands commands = s.commands();
  commands.target_project_id = "t1";
  commands.expected_revision = 7;
  service->script("asset", json::array({{{"status", 503}}}));
  // The first attempt, with the target, stops at the asset 503 and leaves an outbox for the target
  // project.
  ASSERT_FALSE(manager.upload({real, s.captures}, s.dir.string(), commands));

  // The same directory without the target would go to another project.
  auto mismatch = run(s);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "outbox_mismatch");
  // The refused run leaves the manager's target in place.
  EXPECT_EQ(manager.snapshot().target_project_id, "t1");

  auto done = manager.upload({real, s.captures}, s.dir.string(), commands);
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  EXPECT_EQ(done->project_id, "t1");
  EXPECT_EQ(done->marqen_url, service->https_origin() + "/projects/t1/edit");
  const json log = service->log();
  // log[0] is the create. Its body carries the target and revision next to the session's own id
  // and title.
  EXPECT_EQ(log[0]["body"], R"({"expectedRevision":7,"id":"p1","targetProjectId":"t1","title":"t"})");
  EXPECT_EQ(log.back()["path"], "/api/projects/t1/finalize");
  // A completed upload clears both target fields.
  const DesktopConnectionSnapshot after = manager.snapshot();
  EXPECT_FALSE(after.target_project_id);
  EXPECT_FALSE(after.expected_revision);
}

TEST(UploadForms, RevisionHeaderAndRatioTexts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> revision;
  };
  // Header names match in any case; one leading '+' and leading zeros are allowed, and values up
  // to UINT64_MAX parse. Only the first X-Project-Revision header counts: "3" then "x" gives 3,
  // while "x" then "3" gives none.
  const Case cases[] = {
      {{{"X-Project-Revision", "42"}}, 42},
      {{{"x-project-revision", "+42"}}, 42},
      {{{"X-PROJECT-REVISION", "007"}}, 7},
      {{{"X-Project-Revision", "18446744073709551615"}}, UINT64_MAX},
      {{{"X-Project-Revision", "3"}, {"X-Project-Revision", "x"}}, 3},
      {{{"X-Project-Revision", "x"}, {"X-Project-Revision", "3"}}, std::nullopt},
      {{{"X-Project-Revision", "18446744073709551616"}}, std::nullopt},
      {{{"X-Project-Revision", "-1"}}, std::nullopt},
      {{{"X-Project-Revision", "4 2"}}, std::nullopt},
      {{{"X-Project-Revision", ""}}, std::nullopt},
      {{{"X-Project-Revision", "+"}}, std::nullopt},
      {{{"X-Project-Revision", "++1"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.status = 201;
    response.headers = c.headers;
    auto revision = project_revision(response);
    if (c.revision) {
      ASSERT_TRUE(revision);
      EXPECT_EQ(*revision, *c.revision);
    } else {
      ASSERT_FALSE(revision);
      EXPECT_EQ(revision.error().code, "missing_project_revision");
    }
  }
  // Ratios are printed in plain decimal with no exponent, and whole values have no fraction: 1e21
  // is written out with all its digits.
  EXPECT_EQ(ratio_text(2), "2");
  EXPECT_EQ(ratio_text(1.5), "1.5");
  EXPECT_EQ(ratio_text(0.1), "0.1");
  EXPECT_EQ(ratio_text(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
