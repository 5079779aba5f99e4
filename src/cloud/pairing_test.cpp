// The pairing exchange against the test web editor service over real HTTPS on loopback.
#include "cloud/pairing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/http.hpp"
#include "cloud/manager.hpp"
#include "cloud/testing/recording_link_app.hpp"
#include "json/writer.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "testing/web_editor_service.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "vlt_p_";
// Every token the service is scripted to hand out carries this, so any text that quotes it
// is found.
constexpr std::string_view kMarker = "SECRET-7f3a";

struct Exchange : ::testing::Test {
  static void SetUpTestSuite() { service = std::make_unique<web_editor_service::Service>(std::string(kPrefix)); }
  static void TearDownTestSuite() { service.reset(); }
  void SetUp() override { service->reset(); }

  static CloudConfig config() { return {service->https_origin(), std::string(kPrefix), service->ca_file(), false}; }

  static inline std::unique_ptr<web_editor_service::Service> service;

  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();

  // A manager on `cfg` taken to "exchanging" with a code the service issued on its sign-in
  // page; the exchange task is left pending in `app`.
  struct Paired {
    DesktopCloudManager manager;
    std::shared_ptr<testing::RecordingLinkApp> app;
  };
  Paired exchanging(const CloudConfig& cfg) {
    DesktopCloudManager manager(cfg, secrets, opener);
    auto app = std::make_shared<testing::RecordingLinkApp>(manager);
    EXPECT_TRUE(manager.begin_connection());
    const std::string opened = opener->calls().back();
    const std::string state = opened.substr(opened.find("state=") + 6);
    const std::string callback = service->sign_in_callback(state);
    EXPECT_TRUE(callback.starts_with("velotra://pair?code=vlt_p_")) << callback;
    manager.accept_deep_link(app, callback);
    EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
    return {manager, app};
  }

  // Every text the link let out: events, snapshots, stored last errors.
  static void expect_no_marker(const Paired& p) {
    for (const auto& payload : p.app->payloads()) EXPECT_EQ(payload.find(kMarker), std::string::npos) << payload;
    const auto last = p.manager.snapshot().last_error;
    if (last) {
      EXPECT_EQ(last->find(kMarker), std::string::npos) << *last;
    }
  }

  std::vector<json> pair_requests() {
    std::vector<json> out;
    for (const auto& r : service->log()) {
      if (r["path"] == "/api/recorder/pair") out.push_back(r);
    }
    return out;
  }
};

std::string token() { return "tok-" + std::string(kMarker); }

TEST_F(Exchange, AnIssuedCodeBecomesTheStoredCredential) {
  auto p = exchanging(config());
  ASSERT_EQ(p.app->run_tasks(), 1U);

  const auto snapshot = p.manager.snapshot();
  EXPECT_EQ(snapshot.status, ConnectionStatus::Connected);
  ASSERT_TRUE(snapshot.prefix);
  EXPECT_TRUE(snapshot.prefix->starts_with("vlt_t_"));
  const auto events = p.app->events();
  ASSERT_EQ(events.size(), 2U);  // exchanging, connected
  EXPECT_TRUE(events[1].under_lock);
  EXPECT_EQ(events[1].payload, ::json::to_compact(snapshot));

  const auto stored = json::parse(secrets->items().at("cloud-api-token"));
  EXPECT_EQ(stored["apiBaseUrl"], service->https_origin());
  EXPECT_TRUE(stored["apiToken"].get<std::string>().starts_with(*snapshot.prefix));
  EXPECT_EQ(secrets->items().at("cloud-api-token"),
            json::object(
                {{"apiBaseUrl", stored["apiBaseUrl"]}, {"apiToken", stored["apiToken"]}, {"prefix", stored["prefix"]}})
                .dump());

  // The request as the service saw it: JSON, no authorization, the code unchanged.
  const auto requests = pair_requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["method"], "POST");
  bool json_type = false;
  for (const auto& header : requests[0]["headers"]) {
    const std::string name = header[0];
    EXPECT_NE(name, "Authorization");
    EXPECT_NE(name, "Expect");
    if (name == "Content-Type") json_type = header[1] == "application/json";
  }
  EXPECT_TRUE(json_type);
  const std::string body = requests[0]["body"];
  EXPECT_TRUE(body.starts_with(R"({"client":"desktop","pairingCode":"vlt_p_)")) << body;
  EXPECT_TRUE(body.ends_with(R"("})")) << body;
  expect_no_marker(p);
}

struct Scripted {
  std::string name;
  json reply;
  std::string last_error;  // "" when the exchange succeeds
};

TEST_F(Exchange, EachReplyEndsConnectedOrFailedWithItsMessage) {
  const json good = {{"apiToken", token()}, {"prefix", "tok"}};
  const std::string decoding = "error decoding response body: ";
  const Scripted cases[] = {
      {"201", {{"status", 201}, {"json", good}}, ""},
      {"200 with more keys",
       {{"status", 200}, {"json", {{"prefix", "tok"}, {"user", {{"id", 1}}}, {"apiToken", token()}}}},
       ""},
      {"204 empty", {{"status", 204}}, decoding + "invalid JSON at line 1 column 0"},
      {"500",
       {{"status", 500}, {"json", {{"error", token()}}}},
       "계정 연결에 실패했습니다 (500 Internal Server Error)"},
      // The failing reply's body is never read: one that is cut off changes nothing.
      {"500 cut after the headers",
       {{"status", 500}, {"cut", "after-headers"}},
       "계정 연결에 실패했습니다 (500 Internal Server Error)"},
      {"404", {{"status", 404}}, "계정 연결에 실패했습니다 (404 Not Found)"},
      {"418", {{"status", 418}}, "계정 연결에 실패했습니다 (418 I'm a teapot)"},
      {"599", {{"status", 599}}, "계정 연결에 실패했습니다 (599 <unknown status code>)"},
      // Not followed: the code would go wherever the reply points.
      {"307",
       {{"status", 307}, {"headers", {{"Location", "/api/recorder/pair2"}}}},
       "계정 연결에 실패했습니다 (307 Temporary Redirect)"},
      {"no prefix",
       {{"status", 201}, {"json", {{"apiToken", token()}}}},
       decoding + "missing field `prefix` at line 1 column 31"},
      {"prefix a number",
       {{"status", 201}, {"json", {{"apiToken", token()}, {"prefix", 5}}}},
       decoding + "invalid type: integer, expected a string at line 1 column 44"},
      {"a string body",
       {{"status", 201}, {"json", token()}},
       decoding + "invalid type: string, expected struct ExchangeResponse at line 1 column 17"},
      {"broken JSON",
       {{"status", 201}, {"body", R"({"apiToken": ")" + token()}},
       decoding + "invalid JSON at line 1 column 29"},
      {"token with a line break",
       {{"status", 201}, {"json", {{"apiToken", token() + "\r\nX-Evil: 1"}, {"prefix", "tok"}}}},
       decoding + "apiToken is empty or not printable ASCII"},
      {"empty token",
       {{"status", 201}, {"json", {{"apiToken", ""}, {"prefix", "tok"}}}},
       decoding + "apiToken is empty or not printable ASCII"},
      {"prefix not ASCII",
       {{"status", 201}, {"json", {{"apiToken", token()}, {"prefix", "t\xC3\xA9"}}}},
       decoding + "prefix is not printable ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets = std::make_shared<platform::fake::MemorySecretStore>();
    service->script("pair", json::array({c.reply}));
    auto p = exchanging(config());
    ASSERT_EQ(p.app->run_tasks(), 1U);
    const auto snapshot = p.manager.snapshot();
    if (c.last_error.empty()) {
      EXPECT_EQ(snapshot.status, ConnectionStatus::Connected);
      EXPECT_EQ(snapshot.prefix, "tok");
      EXPECT_EQ(json::parse(secrets->items().at("cloud-api-token"))["apiToken"], token());
    } else {
      EXPECT_EQ(snapshot.status, ConnectionStatus::Failed);
      EXPECT_EQ(snapshot.last_error, c.last_error);
      EXPECT_TRUE(secrets->items().empty());
    }
    EXPECT_TRUE(p.app->events().back().under_lock);
    EXPECT_EQ(pair_requests().size(), 1U);
    expect_no_marker(p);
    service->reset();
  }
}

TEST_F(Exchange, TransportFailuresAreTheClientsTexts) {
  struct Case {
    std::string name;
    json reply;
    std::string starts;
  } cases[] = {
      {"no reply",
       {{"cut", "before-headers"}},
       "error sending request for url (" + service->https_origin() + "/api/recorder/pair): "},
      {"a body cut short",
       {{"status", 201}, {"json", {{"apiToken", token()}, {"prefix", "tok"}}}, {"cut", "mid-body"}},
       "error reading response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->script("pair", json::array({c.reply}));
    auto p = exchanging(config());
    ASSERT_EQ(p.app->run_tasks(), 1U);
    const auto last = p.manager.snapshot().last_error;
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->starts_with(c.starts)) << *last;
    EXPECT_EQ(p.manager.snapshot().status, ConnectionStatus::Failed);
    EXPECT_TRUE(secrets->items().empty());
    expect_no_marker(p);
  }
}

// A listener whose accept queue is full: the kernel drops further connection requests, so a
// connect to it waits for as long as the client lets it.
struct FullListener {
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 0);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    port = ntohs(addr.sin_port);
    for (int& f : fillers) {
      f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~FullListener() {
    for (const int f : fillers) ::close(f);
    ::close(fd);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int fillers[3]{};
  std::uint16_t port = 0;
};

// A service that takes the request and never answers, or a connection never made, ends as no
// reply within the deadlines; a reply that keeps coming, however slowly and for however long,
// is read whole.
TEST_F(Exchange, AStallEndsTheRequestASlowReplyDoesNot) {
  CloudConfig cfg = config();
  cfg.connect_deadline = std::chrono::milliseconds(300);
  // Long enough for a loaded machine's handshake and first byte; the drip outlasts it.
  cfg.stall_window = std::chrono::milliseconds(8000);
  const json reply = {{"apiToken", token()}, {"prefix", "tok"}};
  const auto elapsed = [](auto start) { return std::chrono::steady_clock::now() - start; };

  service->script("pair", json::array({{{"hold", true}, {"answer", true}}}));
  auto start = std::chrono::steady_clock::now();
  auto held = exchange_pairing_code(cfg, "vlt_p_code");
  EXPECT_LT(elapsed(start), std::chrono::seconds(30));  // the service would hold it for 60 s
  service->release("pair");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().starts_with("error sending request for url (")) << held.error();

  // About 20 bytes a second, for longer than the window.
  service->script(
      "pair",
      json::array(
          {{{"status", 201}, {"json", reply}, {"body_size", 200}, {"drip", {{"bytes", 2}, {"every_ms", 100}}}}}));
  start = std::chrono::steady_clock::now();
  auto slow = exchange_pairing_code(cfg, "vlt_p_code");
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_GT(elapsed(start), cfg.stall_window);
  EXPECT_EQ(slow->api_token, token());

  FullListener full;
  CloudConfig unreachable{"http://127.0.0.1:" + std::to_string(full.port), std::string(kPrefix), std::nullopt, true};
  unreachable.connect_deadline = cfg.connect_deadline;
  start = std::chrono::steady_clock::now();
  auto never = exchange_pairing_code(unreachable, "vlt_p_code");
  EXPECT_LT(elapsed(start), std::chrono::seconds(30));  // the system's own retries take minutes
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().starts_with("error sending request for url (")) << never.error();
}

TEST_F(Exchange, TheCodeGoesOnlyToATrustedOriginOverHttps) {
  struct Case {
    std::string name;
    CloudConfig config;
    bool reaches_service;
  } cases[] = {
      // The system's CAs do not know the test CA.
      {"untrusted certificate", {service->https_origin(), std::string(kPrefix), std::nullopt, false}, false},
      {"plain http", {service->http_origin(), std::string(kPrefix), service->ca_file(), false}, false},
      {"plain http to loopback, allowed", {service->http_origin(), std::string(kPrefix), std::nullopt, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->reset();
    auto p = exchanging(c.config);
    ASSERT_EQ(p.app->run_tasks(), 1U);
    EXPECT_EQ(pair_requests().size(), c.reaches_service ? 1U : 0U);
    const auto snapshot = p.manager.snapshot();
    EXPECT_EQ(snapshot.status, c.reaches_service ? ConnectionStatus::Connected : ConnectionStatus::Failed);
    if (!c.reaches_service) {
      ASSERT_TRUE(snapshot.last_error);
      EXPECT_TRUE(snapshot.last_error->starts_with("error sending request for url")) << *snapshot.last_error;
    }
  }
}

TEST_F(Exchange, LoopbackHttpIsAllowedOnlyForTheLoopbackAddressItself) {
  const std::pair<std::string, bool> cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080@elsewhere.test", false},
      {"http://127.0.0.1.elsewhere.test", false},
      {"http://127.0.0.1:", false},
      {"http://localhost:8080", false},
      {"https://127.0.0.1:8080", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(plain_http_allowed({origin, "vlt_p_", std::nullopt, true}), allowed) << origin;
    EXPECT_FALSE(plain_http_allowed({origin, "vlt_p_", std::nullopt, false})) << origin;
  }
}

TEST_F(Exchange, TheClientSendsNothingOutsideTheConfiguredOrigin) {
  auto client = HttpClient::create(config());
  ASSERT_TRUE(client);
  for (const std::string& url :
       {service->https_origin() + ".elsewhere.test/x", service->https_origin(),
        service->https_origin() + "@elsewhere.test/", std::string("https://elsewhere.test/")}) {
    auto sent = client->send({"GET", url, {}, std::nullopt}, 1024);
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(sent.error().kind, HttpFailure::Kind::Build) << url;
  }
  EXPECT_TRUE(service->log().empty());
}

TEST_F(Exchange, AKeychainThatRefusesTheWriteFailsTheExchangeAndKeepsTheEarlierCredential) {
  const std::string earlier = R"({"apiBaseUrl":")" + service->https_origin() + R"(","apiToken":"old","prefix":"o"})";
  ASSERT_TRUE(secrets->write("cloud-api-token", earlier));
  secrets->refuse_writes("the keyring is locked");
  auto p = exchanging(config());
  ASSERT_EQ(p.app->run_tasks(), 1U);
  EXPECT_EQ(p.manager.snapshot().status, ConnectionStatus::Failed);
  EXPECT_EQ(p.manager.snapshot().last_error, "the keyring is locked");
  EXPECT_EQ(secrets->items().at("cloud-api-token"), earlier);
  // "failed" stays; the earlier credential is still readable for the upload.
  EXPECT_EQ(read_credential(*secrets, config())->api_token, "old");
}

TEST_F(Exchange, ADisconnectDuringTheExchangeIsFollowedByItsOutcome) {
  service->script(
      "pair", json::array({{{"status", 201}, {"json", {{"apiToken", token()}, {"prefix", "tok"}}}, {"hold", true}}}));
  auto p = exchanging(config());
  p.manager.accept_deep_link(p.app, "velotra://import?targetProjectId=p9&expectedRevision=4");
  ASSERT_EQ(p.app->start_tasks(), 1U);
  service->wait_held("pair");
  // Neither call waits for the request in flight.
  auto disconnected = p.manager.disconnect();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->status, ConnectionStatus::Disconnected);
  EXPECT_EQ(p.manager.snapshot().status, ConnectionStatus::Disconnected);
  service->release("pair");
  p.app->join_tasks();
  const auto snapshot = p.manager.snapshot();
  EXPECT_EQ(snapshot.status, ConnectionStatus::Connected);
  EXPECT_EQ(snapshot.prefix, "tok");
  EXPECT_EQ(snapshot.target_project_id, std::nullopt);
  EXPECT_EQ(secrets->items().count("cloud-api-token"), 1U);
  expect_no_marker(p);
}

TEST_F(Exchange, ASuccessKeepsTheImportTarget) {
  auto p = exchanging(config());
  p.manager.accept_deep_link(p.app, "velotra://import?targetProjectId=p9&expectedRevision=4");
  ASSERT_EQ(p.app->run_tasks(), 1U);
  const auto snapshot = p.manager.snapshot();
  EXPECT_EQ(snapshot.status, ConnectionStatus::Connected);
  EXPECT_EQ(snapshot.target_project_id, "p9");
  EXPECT_EQ(snapshot.expected_revision, 4U);
}

TEST(ReasonPhrases, StandardOnesAndTheRest) {
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {201, "201 Created"},
      {204, "204 No Content"},
      {308, "308 Permanent Redirect"},
      {401, "401 Unauthorized"},
      {413, "413 Payload Too Large"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {600, "600 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
