#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "companion/manager.hpp"
#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "companion/testing/raw_websocket.hpp"
#include "platform/memory_secret_store.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/eventually.hpp"

namespace velotra_desktop_lib::companion {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testing::event_json;
using testing::RawClient;
using testing::RecordingApp;

const std::string& kId = testing::kExtensionId;
const std::string& kOrigin = testing::kExtensionOrigin;

struct Server {
  explicit Server(ServerOptions options = fast()) : manager(keychain, options) {
    manager.start_server(app);
    EXPECT_TRUE(app->wait_until([&] { return manager.bound_port().has_value(); }));
    port = manager.bound_port().value_or(0);
  }
  ~Server() { manager.stop_server(); }
  static ServerOptions fast() {
    ServerOptions o;
    o.port = 0;
    o.read_interval = std::chrono::milliseconds(5);
    return o;
  }
  std::string install_token() { return manager.shared()->state.lock()->pairing.install_token; }
  std::string session_token() { return manager.shared()->state.lock()->active_session.value().session_token; }
  std::string envelope(const std::string& message, std::uint64_t sequence = 0,
                       const std::optional<std::string>& session_token = std::nullopt,
                       const std::string& extension = kId) {
    std::string out =
        R"({"protocolVersion":1,"extensionId":")" + extension + R"(","installToken":")" + install_token() + "\",";
    if (session_token) out += R"("sessionToken":")" + *session_token + "\",";
    return out + R"("sequence":)" + std::to_string(sequence) + R"(,"message":)" + message + "}";
  }
  std::string hello() { return envelope(R"({"type":"hello"})"); }
  std::string event(std::uint64_t sequence, const std::map<std::string, std::string>& overrides = {}) {
    return envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json(overrides) + "}}", sequence,
                    session_token());
  }
  bool rejected(std::uint64_t n) {
    return app->wait_until([&] { return manager.snapshot().rejected_events == n; });
  }
  // Connects, upgrades and says hello; the "paired" answer is left to read.
  std::unique_ptr<RawClient> paired_client() {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_EQ(client->handshake(), "HTTP/1.1 101 Switching Protocols");
    client->send_text(hello());
    return client;
  }

  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  CompanionManager manager;
  std::uint16_t port = 0;
};

// A client of the WebSocket library itself, as strict as its protocol; it fragments what it
// sends as the library does by default.
class LibraryClient {
 public:
  explicit LibraryClient(std::uint16_t port) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, kOrigin); }));
    ws_.handshake("127.0.0.1", "/");
    ws_.text(true);
  }
  // The library's default for the largest message it reads.
  static std::size_t message_limit() {
    asio::io_context io;
    return websocket::stream<tcp::socket>(io).read_message_max();
  }
  void write(std::string_view text) {
    boost::system::error_code ignored;
    ws_.write(asio::buffer(text.data(), text.size()), ignored);
  }
  // The next message; none once the connection has ended.
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  [[nodiscard]] std::uint16_t close_code() const { return ws_.reason().code; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

std::string error_text(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","protocolVersion":1,"type":"error"})";
}

TEST(CompanionOrigin, OnlyAnExtensionOriginAsEncoded) {
  const std::pair<std::string, bool> cases[] = {
      {kOrigin, true},
      {kOrigin + "/", true},
      {"CHROME-EXTENSION://" + kId, true},
      {"chrome-extension://" + kId.substr(1), false},
      {"chrome-extension://" + kId + "a", false},
      {"chrome-extension://" + kId.substr(1) + "q", false},
      {"chrome-extension://" + kId.substr(1) + "A", false},
      {"chrome-extension://" + kId.substr(1) + "1", false},
      {kOrigin + "/x", false},
      {"https://" + kId, false},
      // Percent-encoded letters decode to a valid ID, but the encoded host is what counts.
      {"chrome-extension://%61" + kId.substr(1), false},
      {"chrome-extension://" + kId.substr(0, 31) + "\x7f", false},
  };
  for (const auto& [origin, accepted] : cases) {
    EXPECT_EQ(origin_extension_id(origin).has_value(), accepted) << origin;
  }
}

TEST(CompanionServer, HandshakeRefusalsAnswer403AndCountOnce) {
  Server s;
  const std::optional<std::string> refused[] = {std::nullopt, "https://example.test",
                                                "chrome-extension://" + kId.substr(1) + "z"};
  std::uint64_t n = 0;
  for (const auto& origin : refused) {
    RawClient client(s.port);
    EXPECT_EQ(client.handshake(origin), "HTTP/1.1 403 Forbidden|Chrome extension Origin만 허용됩니다.");
    EXPECT_TRUE(client.ended());
    EXPECT_TRUE(s.rejected(++n));
    // Its event, told before the next refusal is made: each refusal then has one of its own.
    ASSERT_TRUE(s.app->wait_until([&] {
      const auto events = s.app->events();
      return !events.empty() && nlohmann::json::parse(events.back().second).at("rejectedEvents") == n;
    }));
  }
  const auto snapshot = s.manager.snapshot();
  EXPECT_EQ(snapshot.last_error.value_or("").rfind("WebSocket handshake 거부: ", 0), 0u);
  EXPECT_FALSE(snapshot.connected);
  EXPECT_TRUE(snapshot.server_running);
  // A refused handshake sends no end-of-connection event: every event came from a reject.
  EXPECT_EQ(s.app->events().size(), 1 + n);
}

TEST(CompanionServer, HelloPairsAndAnnouncesTheSession) {
  Server s;
  s.manager.begin_capture("session-1");
  auto client = s.paired_client();
  EXPECT_EQ(client->read_text(), R"({"protocolVersion":1,"sessionId":"session-1","sessionToken":")" +
                                     s.session_token() + R"(","type":"paired"})");
  ASSERT_TRUE(s.app->wait_until([&] { return s.manager.snapshot().connected; }));
  EXPECT_TRUE(s.manager.snapshot().paired);
  EXPECT_EQ(s.keychain->items().at(std::string(kPairingAccount)),
            R"({"installToken":")" + s.install_token() + R"(","extensionId":")" + kId + R"("})");

  // The recording ends, then another starts: each change is pushed once.
  s.manager.end_capture();
  EXPECT_EQ(client->read_text(), R"({"protocolVersion":1,"type":"session"})");
  s.manager.begin_capture("session-2");
  EXPECT_EQ(client->read_text(), R"({"protocolVersion":1,"sessionId":"session-2","sessionToken":")" +
                                     s.session_token() + R"(","type":"session"})");
  // A ping after hello gets no reply; the next text is the ack of an event.
  client->send_text(s.envelope(R"({"type":"ping"})"));
  client->send_text(s.event(1));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  client.reset();
  EXPECT_TRUE(s.app->wait_until([&] { return !s.manager.snapshot().connected; }));
}

TEST(CompanionServer, HelloRulesAndAuthentication) {
  struct Case {
    std::string name;
    std::function<std::string(Server&)> message;
    std::string answer;
    bool ends;
  };
  const Case cases[] = {
      {"sequence 1", [](Server& s) { return s.envelope(R"({"type":"hello"})", 1); },
       error_text("invalid_hello", "hello sequence는 0이어야 합니다."), true},
      {"empty session token", [](Server& s) { return s.envelope(R"({"type":"hello"})", 0, ""); },
       error_text("invalid_hello", "hello sequence는 0이어야 합니다."), true},
      {"version 2",
       [](Server& s) {
         auto text = s.hello();
         return text.replace(text.find(":1,"), 3, ":2,");
       },
       error_text("authentication_failed", "지원하지 않는 companion protocol version입니다."), true},
      {"another extension than the origin",
       [](Server& s) { return s.envelope(R"({"type":"hello"})", 0, std::nullopt, std::string(32, 'b')); },
       error_text("authentication_failed", "Origin과 extension ID가 일치하지 않습니다."), true},
      {"wrong install token",
       [](Server& s) {
         auto text = s.hello();
         const auto token = s.install_token();
         return text.replace(text.find(token), token.size(), std::string(token.size(), '0'));
       },
       error_text("authentication_failed", "설치 pairing token이 일치하지 않습니다."), true},
      {"version 70000",
       [](Server& s) {
         auto text = s.hello();
         return text.replace(text.find(":1,"), 3, ":70000,");
       },
       "invalid_payload", false},
      {"ping before hello", [](Server& s) { return s.envelope(R"({"type":"ping"})"); },
       error_text("not_authenticated", "hello가 필요합니다."), false},
      {"event before hello",
       [](Server& s) {
         return s.envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json() + "}}", 1, "x");
       },
       error_text("not_authenticated", "hello가 필요합니다."), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.manager.begin_capture("s");
    RawClient client(s.port);
    ASSERT_EQ(client.handshake(), "HTTP/1.1 101 Switching Protocols");
    client.send_text(c.message(s));
    auto answer = client.read_text();
    ASSERT_TRUE(answer);
    if (c.answer == "invalid_payload") {
      EXPECT_EQ(answer->rfind(R"({"code":"invalid_payload")", 0), 0u) << *answer;
    } else {
      EXPECT_EQ(*answer, c.answer);
    }
    if (c.ends) {
      EXPECT_TRUE(client.ended());
    } else {
      EXPECT_TRUE(client.open());
    }
    const bool counted = c.name != "ping before hello";
    if (counted) {
      EXPECT_TRUE(s.rejected(1));
    } else {
      EXPECT_EQ(s.manager.snapshot().rejected_events, 0u);
    }
  }
}

TEST(CompanionServer, BoundToAnotherExtension) {
  Server s;
  ASSERT_TRUE(s.keychain->write(kPairingAccount, "x"));
  s.manager.shared()->state.lock()->pairing.extension_id = std::string(32, 'c');
  auto client = s.paired_client();
  EXPECT_EQ(client->read_text(), error_text("authentication_failed", "등록되지 않은 Chrome extension입니다."));
  EXPECT_TRUE(client->ended());
}

TEST(CompanionServer, EveryEventCheckInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string code;
    std::string message;
  };
  const std::string long_id = "\"" + std::string(129, 'e') + "\"";
  const Case cases[] = {
      {"event ID empty", {{"eventId", R"("")"}}, "invalid_event", "event ID 길이가 잘못되었습니다."},
      {"event ID 129 bytes", {{"eventId", long_id}}, "invalid_event", "event ID 길이가 잘못되었습니다."},
      {"zero width",
       {{"viewport", R"({"width":0,"height":1,"devicePixelRatio":1})"}},
       "invalid_event",
       "viewport가 유효하지 않습니다."},
      {"ratio 8.01",
       {{"viewport", R"({"width":1,"height":1,"devicePixelRatio":8.01})"}},
       "invalid_event",
       "viewport가 유효하지 않습니다."},
      {"not a URL", {{"url", R"("orders")"}}, "invalid_event", "URL이 유효하지 않습니다."},
      {"ftp URL", {{"url", R"("ftp://example.test/")"}}, "invalid_event", "http/https URL만 허용됩니다."},
      {"inner 2.01 wider",
       {{"windowGeometry",
         R"({"screenX":0,"screenY":0,"outerWidth":800,"outerHeight":600,"innerWidth":802.01,"innerHeight":520})"}},
       "invalid_event",
       "Chrome window geometry가 유효하지 않습니다."},
      {"zero outer height",
       {{"windowGeometry",
         R"({"screenX":0,"screenY":0,"outerWidth":800,"outerHeight":0,"innerWidth":800,"innerHeight":0})"}},
       "invalid_event",
       "Chrome window geometry가 유효하지 않습니다."},
  };
  Server s;
  s.manager.begin_capture("s");
  auto client = s.paired_client();
  ASSERT_TRUE(client->read_text());
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->send_text(s.event(1, c.overrides));
    EXPECT_EQ(client->read_text(), error_text(c.code, c.message));
    EXPECT_TRUE(s.rejected(++rejected));
    EXPECT_EQ(s.manager.snapshot().last_error, c.message);
  }
  // Limits themselves pass; a refused event did not move the sequence on.
  const std::map<std::string, std::string> at_limits = {
      {"eventId", "\"" + std::string(128, 'e') + "\""},
      {"viewport", R"({"width":1280,"height":1,"devicePixelRatio":8})"},
      {"url", "null"},
      {"windowGeometry",
       R"({"screenX":0,"screenY":0,"outerWidth":800,"outerHeight":600,"innerWidth":802,"innerHeight":602})"}};
  client->send_text(s.event(1, at_limits));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  EXPECT_EQ(s.app->submitted().back().viewport.width, 1280.0);

  // Sequence and session: refused, the connection stays.
  client->send_text(s.event(3));
  EXPECT_EQ(client->read_text(), error_text("invalid_sequence", "sequence가 연속적이지 않습니다."));
  client->send_text(
      s.envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json() + "}}", 2, std::string(64, '0')));
  EXPECT_EQ(client->read_text(), error_text("invalid_session", "session token이 일치하지 않습니다."));
  client->send_text(s.envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json() + "}}", 2));
  EXPECT_EQ(client->read_text(), error_text("invalid_session", "session token이 일치하지 않습니다."));
  // The engine's refusal is passed on with its own code and text.
  s.app->set_engine([](capture_protocol::CompanionSemanticEvent) -> smart_capture::Fallible<void> {
    return base::fail(
        smart_capture::SmartCaptureFailure::invalid_state("녹화 중일 때만 companion event를 받을 수 있습니다."));
  });
  client->send_text(s.event(2));
  EXPECT_EQ(client->read_text(), error_text("invalid_state", "녹화 중일 때만 companion event를 받을 수 있습니다."));
  s.app->set_engine(nullptr);
  client->send_text(s.event(2));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":2,"protocolVersion":1,"type":"ack"})");
  EXPECT_EQ(s.manager.snapshot().accepted_events, 2u);
  EXPECT_FALSE(s.manager.snapshot().last_error);

  // Without a recording: refused, and the connection stays.
  const std::string old_token = s.session_token();
  s.manager.end_capture();
  EXPECT_EQ(client->read_text(), R"({"protocolVersion":1,"type":"session"})");
  client->send_text(s.envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json() + "}}", 3, old_token));
  EXPECT_EQ(client->read_text(), error_text("no_active_session", "활성 Desktop 녹화가 없습니다."));
  EXPECT_TRUE(s.app->wait_until([&] { return s.manager.snapshot().last_error == "활성 세션 없는 companion event"; }));
  // A new session starts the count again at 1.
  s.manager.begin_capture("s2");
  ASSERT_TRUE(client->read_text());
  client->send_text(s.event(1));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  // An unreadable envelope is refused and the connection stays.
  client->send_text("{");
  EXPECT_EQ(client->read_text()->rfind(R"({"code":"invalid_payload")", 0), 0u);
  EXPECT_TRUE(client->open());
}

TEST(CompanionServer, PairingResetEndsTheOpenConnectionAtItsNextMessage) {
  Server s;
  auto client = s.paired_client();
  ASSERT_TRUE(client->read_text());
  ASSERT_TRUE(s.manager.reset_pairing(s.app).has_value());
  // The extension still holds the token it paired with.
  auto stale = RawClient::frame(0x1, R"({"protocolVersion":1,"extensionId":")" + kId +
                                         R"(","installToken":"stale","sequence":0,"message":{"type":"ping"}})");
  client->send_raw(stale);
  EXPECT_EQ(client->read_text(), error_text("authentication_failed", "설치 pairing token이 일치하지 않습니다."));
  EXPECT_TRUE(client->ended());
  EXPECT_FALSE(s.manager.snapshot().connected);
}

TEST(CompanionServer, FramesAcrossFragmentsAndOverTheLimit) {
  const std::size_t limit = LibraryClient::message_limit();
  Server s;
  auto client = s.paired_client();
  ASSERT_TRUE(client->read_text());
  s.manager.begin_capture("s");
  ASSERT_TRUE(client->read_text());
  const std::string text = s.event(1);
  const std::size_t third = text.size() / 3;
  client->send_raw(RawClient::frame(0x1, text.substr(0, third), false) +
                   RawClient::frame(0x9, "between") +  // a control frame may come between fragments
                   RawClient::frame(0x0, text.substr(third, third), false) +
                   RawClient::frame(0x0, text.substr(2 * third), true));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  client->send_raw(RawClient::frame(0x1, std::string(limit + 1, ' ')));
  EXPECT_TRUE(client->ended());
  EXPECT_TRUE(s.app->wait_until([&] { return !s.manager.snapshot().connected; }));
  // A message over the limit in fragments that are each under it ends the connection too.
  auto again = s.paired_client();
  ASSERT_TRUE(again->read_text());
  const std::string half(limit / 2 + 1, ' ');
  again->send_raw(RawClient::frame(0x1, half, false) + RawClient::frame(0x0, half));
  EXPECT_TRUE(again->ended());
}

// The largest message is the WebSocket library's own: anything within it is read, and the
// checks answer it on a connection that stays; only past it does the library end the
// connection, with its close code for a message too big.
TEST(CompanionServer, MessagesUpToTheLibrarysLimitAreReadAndAnswered) {
  const std::size_t limit = LibraryClient::message_limit();
  Server s;
  s.manager.begin_capture("s");
  LibraryClient client(s.port);
  client.write(s.hello());
  ASSERT_EQ(client.read().value_or("").rfind(R"({"protocolVersion":1,"sessionId":"s")", 0), 0u);
  // An event whose ID makes the whole message `bytes` long.
  const auto sized = [&](std::size_t bytes) {
    const std::string base = s.event(1, {{"eventId", R"("")"}});
    return s.event(1, {{"eventId", "\"" + std::string(bytes - base.size(), 'e') + "\""}});
  };
  const std::string refused = error_text("invalid_event", "event ID 길이가 잘못되었습니다.");
  const std::pair<std::string, std::string> cases[] = {
      {"a 1 MiB event ID", s.event(1, {{"eventId", "\"" + std::string(std::size_t{1} << 20, 'e') + "\""}})},
      {"a message of the limit", sized(limit)},
  };
  std::uint64_t rejected = 0;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    client.write(text);
    ASSERT_EQ(client.read(), refused);
    EXPECT_TRUE(s.rejected(++rejected));
  }
  client.write(s.event(1));
  EXPECT_EQ(client.read(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  client.write(sized(limit + 1));
  EXPECT_EQ(client.read(), std::nullopt);
  EXPECT_EQ(client.close_code(), 1009);
  EXPECT_TRUE(s.app->wait_until([&] { return !s.manager.snapshot().connected; }));
}

TEST(CompanionServer, SilentOrVanishingClientsFreeTheSlot) {
  ServerOptions options = Server::fast();
  options.handshake_deadline = std::chrono::milliseconds(50);
  Server s(options);
  {
    RawClient silent(s.port);  // never sends a byte
    EXPECT_TRUE(silent.ended());
    EXPECT_TRUE(s.rejected(1));
  }
  {
    RawClient upgraded(s.port);  // upgrades, then never says hello
    ASSERT_EQ(upgraded.handshake(), "HTTP/1.1 101 Switching Protocols");
    EXPECT_TRUE(upgraded.ended());
  }
  {
    auto vanishing = s.paired_client();
    ASSERT_TRUE(vanishing->read_text());
    ASSERT_TRUE(s.app->wait_until([&] { return s.manager.snapshot().connected; }));
    // Half a frame, then gone.
    vanishing->send_raw(RawClient::frame(0x1, s.hello()).substr(0, 10));
  }
  EXPECT_TRUE(s.app->wait_until([&] { return !s.manager.snapshot().connected; }));
  // The slot is free for the next client, which pairs like the first.
  auto next = s.paired_client();
  EXPECT_EQ(next->read_text(), R"({"protocolVersion":1,"type":"paired"})");
}

// A client that upgrades and then floods refusals without reading one; the server must free
// the slot within its deadlines, while the flooder still holds its socket open.
TEST(CompanionServer, ANonReadingClientCannotHoldTheSlot) {
  struct Case {
    std::string name;
    std::chrono::milliseconds handshake_deadline;
    std::function<std::string(Server&)> flood;
  };
  const Case cases[] = {
      // Refusals that quote their message would be as large as it.
      {"large messages", std::chrono::milliseconds(300),
       [](Server& s) {
         const std::string big =
             RawClient::frame(0x1, s.envelope(R"({"type":")" + std::string(500'000, 'a') + R"("})"));
         std::string out;
         for (int i = 0; i < 40; ++i) out += big;
         return out;
       }},
      // Small refusals, so many that they fill the socket, and no handshake deadline to help;
      // each as large as a refusal of a small message gets, so that few fill it.
      {"many messages", std::chrono::hours(1),
       [](Server&) {
         const std::string small = RawClient::frame(0x1, "{\"" + std::string(70, 'k') + "\":0}");
         std::string out;
         for (int i = 0; i < 100'000; ++i) out += small;
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = Server::fast();
    options.handshake_deadline = c.handshake_deadline;
    options.write_deadline = std::chrono::milliseconds(300);
    Server s(options);
    RawClient flooder(s.port, "127.0.0.1", 4096);
    ASSERT_EQ(flooder.handshake(), "HTTP/1.1 101 Switching Protocols");
    const std::string flood = c.flood(s);
    std::thread sender([&] { flooder.send_raw(flood); });
    // Freed one handshake or write deadline after the flood began (once the socket is full),
    // and one write deadline later closed; the rest is slack for a slow machine that must
    // first refuse enough messages to fill the socket (a loaded sanitizer build took 27 s),
    // and the good client waits longer than that. Never freed, it would wait for ever.
    const auto slack = std::chrono::seconds(120);
    const auto bound = std::min<std::chrono::milliseconds>(c.handshake_deadline, options.write_deadline) +
                       options.write_deadline + slack;
    const auto start = std::chrono::steady_clock::now();
    RawClient good(s.port, "127.0.0.1", 0, slack.count() + 60);
    EXPECT_EQ(good.handshake(), "HTTP/1.1 101 Switching Protocols");
    good.send_text(s.hello());
    EXPECT_EQ(good.read_text(), R"({"protocolVersion":1,"type":"paired"})");
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    flooder.shut();
    sender.join();
  }
}

// A peer that closes, or breaks the protocol, and then keeps its socket open without a word:
// the connection is over for the page at once, and the slot free soon after.
TEST(CompanionServer, AClosingPeerThatKeepsItsSocketEndsTheConnectionAtOnce) {
  std::string unmasked = RawClient::frame(0x1, "x");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7f);
  unmasked.erase(2, 4);
  const std::pair<std::string, std::string> cases[] = {
      {"close frame", RawClient::frame(0x8, std::string("\x03\xe8", 2))},
      {"unmasked frame", unmasked},
      {"text that is not UTF-8", RawClient::frame(0x1, "\xff\xfe")},
      {"reserved bits",
       [] {
         auto f = RawClient::frame(0x1, "x");
         f[0] = static_cast<char>(f[0] | 0x40);
         return f;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ServerOptions options = Server::fast();
    options.write_deadline = std::chrono::milliseconds(300);
    Server s(options);
    auto peer = s.paired_client();
    ASSERT_TRUE(peer->read_text());
    ASSERT_TRUE(s.app->wait_until([&] { return s.manager.snapshot().connected; }));
    const auto before = s.app->events().size();
    peer->send_raw(bytes);
    // The peer is still open while this holds.
    ASSERT_TRUE(s.app->wait_until([&] { return !s.manager.snapshot().connected; }));
    ASSERT_TRUE(s.app->wait_until([&] { return s.app->events().size() > before; }));
    EXPECT_NE(s.app->events().back().second.find(R"("connected":false)"), std::string::npos);
    auto next = s.paired_client();
    EXPECT_EQ(next->read_text(), R"({"protocolVersion":1,"type":"paired"})");
    // The protocol's own answer went out before the close.
    EXPECT_TRUE(peer->ended());
  }
}

TEST(CompanionServer, OneConnectionAtATime) {
  Server s;
  auto first = s.paired_client();
  ASSERT_TRUE(first->read_text());
  RawClient second(s.port);
  ASSERT_TRUE(second.connected());
  // The second upgrade request waits in the listen queue until the first connection ends.
  second.send_upgrade();
  // Served in turn: the first still answers, and it was first to be heard.
  EXPECT_TRUE(first->open());
  first.reset();
  EXPECT_EQ(second.read_answer(), "HTTP/1.1 101 Switching Protocols");
}

// Sockets that never finish an upgrade request, with a deadline far beyond the test's
// patience: a valid extension behind them is still served, one connection at a time.
TEST(CompanionServer, SilentAndSlowHandshakesDoNotHoldUpAValidClient) {
  ServerOptions options = Server::fast();
  options.handshake_deadline = std::chrono::hours(1);
  Server s(options);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2 == 1) idle.back()->send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and no more
  }
  auto good = s.paired_client();
  EXPECT_EQ(good->read_text(), R"({"protocolVersion":1,"type":"paired"})");
  // A second valid client still waits for the first to end.
  RawClient next(s.port);
  next.send_upgrade();
  EXPECT_TRUE(good->open());
  good.reset();
  EXPECT_EQ(next.read_answer(), "HTTP/1.1 101 Switching Protocols");
}

// Past the bound on held handshakes, a newcomer displaces the oldest socket that has sent
// nothing; one that has begun its request is kept, and served in its turn.
TEST(CompanionServer, HeldHandshakesAreBoundedSilentOnesDroppedFirst) {
  ServerOptions options = Server::fast();
  options.handshake_deadline = std::chrono::hours(1);
  options.max_pending_handshakes = 4;
  Server s(options);
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
      kOrigin + "\r\n\r\n";
  RawClient slow_a(s.port);
  slow_a.send_raw(upgrade.substr(0, 20));
  RawClient slow_b(s.port);
  slow_b.send_raw(upgrade.substr(0, 20));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawClient>(s.port));
  // Four held: the first four silent ones made room for the last two.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(silent[i]->ended()) << i;
  EXPECT_TRUE(s.rejected(4));
  auto good = s.paired_client();  // displaces the fifth silent one
  EXPECT_EQ(good->read_text(), R"({"protocolVersion":1,"type":"paired"})");
  EXPECT_TRUE(silent[4]->ended());
  slow_a.send_raw(upgrade.substr(20));
  EXPECT_TRUE(good->open());
  good.reset();
  EXPECT_EQ(slow_a.read_answer(), "HTTP/1.1 101 Switching Protocols");
}

TEST(CompanionServer, ANewSessionInAHelloAnswerStartsTheCountAgain) {
  ServerOptions options = Server::fast();
  options.read_interval = std::chrono::hours(1);  // announcements only after a message
  Server s(options);
  auto client = s.paired_client();
  EXPECT_EQ(client->read_text(), R"({"protocolVersion":1,"type":"paired"})");
  s.manager.begin_capture("a");
  client->send_text(s.envelope(R"({"type":"ping"})"));
  ASSERT_TRUE(client->read_text());  // "session" for a
  client->send_text(s.event(1));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  // The pong comes from the next read, so the server is done with the event's pass.
  ASSERT_TRUE(client->open());
  s.manager.begin_capture("b");
  client->send_text(s.hello());
  EXPECT_NE(client->read_text().value_or("").find(R"("type":"paired")"), std::string::npos);
  client->send_text(s.event(1));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
}

// A hello waits for its keychain write on the keychain thread: meanwhile its connection
// answers pings and keeps what the extension sends for after the answer, and one that leaves
// meanwhile is not left connected. The slot is the waiting connection's until the keychain
// has answered.
TEST(CompanionServer, AHelloWaitingForTheKeychainIsServedInOrder) {
  {
    SCOPED_TRACE("an event and a ping sent before the answer");
    Server s;
    s.manager.begin_capture("s");
    s.keychain->hold_writes(true);
    auto client = s.paired_client();
    client->send_text(s.event(1));
    ASSERT_TRUE(test_tools::eventually([&] { return s.keychain->waiting_writes() == 1; }));
    client->send_raw(RawClient::frame(0x9, "waiting"));
    const auto pong = client->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "waiting");
    EXPECT_EQ(s.keychain->waiting_writes(), 1u);
    s.keychain->hold_writes(false);
    EXPECT_NE(client->read_text().value_or("").find(R"("type":"paired")"), std::string::npos);
    EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
    EXPECT_TRUE(s.manager.snapshot().connected);
  }
  {
    SCOPED_TRACE("a client that leaves before the answer");
    Server s;
    s.keychain->hold_writes(true);
    auto client = s.paired_client();
    ASSERT_TRUE(test_tools::eventually([&] { return s.keychain->waiting_writes() == 1; }));
    const auto events = s.app->events().size();
    client.reset();
    // The end of the connection is told at once.
    ASSERT_TRUE(s.app->wait_until([&] { return s.app->events().size() > events; }));
    RawClient next(s.port);
    next.send_upgrade();
    s.keychain->hold_writes(false);
    EXPECT_EQ(next.read_answer(), "HTTP/1.1 101 Switching Protocols");
    const auto snapshot = s.manager.snapshot();
    EXPECT_TRUE(snapshot.paired);
    EXPECT_FALSE(snapshot.connected);
  }
}

// Whether the thread waits in the kernel: on a lock, for the tests that use it.
bool waits(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// A recording that starts while a reset waits for the keychain, or while it writes, refuses
// the reset: the recording goes on with its pairing, and the keychain holds that one.
TEST(CompanionServer, AResetRacingARecordingStartIsRefused) {
  struct Case {
    std::string name;
    bool behind_a_hello;  // else the reset's own write is held
  };
  const Case cases[] = {{"behind a hello's keychain write", true}, {"during its own write", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.keychain->hold_writes(true);
    std::unique_ptr<RawClient> client;
    if (c.behind_a_hello) {
      client = s.paired_client();
      ASSERT_TRUE(test_tools::eventually([&] { return s.keychain->waiting_writes() == 1; }));
    }
    std::promise<pid_t> tid;
    auto reset = std::async(std::launch::async, [&] {
      tid.set_value(gettid());
      return s.manager.reset_pairing(s.app);
    });
    const pid_t resetting = tid.get_future().get();
    if (c.behind_a_hello) {
      ASSERT_TRUE(test_tools::eventually([&] { return waits(resetting); }));
    } else {
      ASSERT_TRUE(test_tools::eventually([&] { return s.keychain->waiting_writes() == 1; }));
    }
    const auto code = s.install_token();
    s.manager.begin_capture("s");
    s.keychain->hold_writes(false);
    const auto refused = reset.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "녹화를 완료한 뒤 Chrome 확장 연결을 초기화하세요.");
    EXPECT_EQ(s.install_token(), code);
    EXPECT_TRUE(s.manager.snapshot().recording);
    const auto pairing = s.manager.shared()->state.lock()->pairing;
    EXPECT_EQ(s.keychain->items().at(std::string(kPairingAccount)), write_stored_pairing(pairing));
    if (client) {
      EXPECT_NE(client->read_text().value_or("").find(R"("type":"paired")"), std::string::npos);
      EXPECT_TRUE(pairing.extension_id);
    }
  }
}

TEST(CompanionServer, ListensOnTheIpv4LoopbackAddressOnly) {
  Server s;
  // All of 127/8 reaches the loopback interface; only 127.0.0.1 is bound.
  EXPECT_FALSE(RawClient(s.port, "127.0.0.2").connected());
  EXPECT_TRUE(RawClient(s.port, "127.0.0.1").connected());
}

TEST(CompanionServer, BindFailureIsReportedAndNotRetried) {
  Server first;
  ServerOptions options = Server::fast();
  options.port = first.port;
  auto keychain = std::make_shared<platform::fake::MemorySecretStore>();
  auto app = std::make_shared<RecordingApp>();
  CompanionManager second(keychain, options);
  second.start_server(app);
  ASSERT_TRUE(app->wait_until([&] { return second.snapshot().last_error.has_value(); }));
  EXPECT_EQ(second.snapshot().last_error->rfind("Chrome companion port를 열 수 없습니다: ", 0), 0u);
  EXPECT_FALSE(second.snapshot().server_running);
  second.stop_server();
}

TEST(CompanionServer, AcceptedEventsReachTheDesktopEngine) {
  smart_capture::testing::EngineFixture engine;
  ASSERT_TRUE(engine.select_window().has_value());
  auto started = engine.manager.start(engine.app);
  ASSERT_TRUE(started.has_value());
  Server s;
  s.app->set_engine([&](capture_protocol::CompanionSemanticEvent e) { return engine.manager.submit_companion(e); });
  s.manager.begin_capture(started->session_id);
  auto client = s.paired_client();
  ASSERT_TRUE(client->read_text());
  client->send_text(s.event(1, {{"eventType", R"("navigation")"}}));
  EXPECT_EQ(client->read_text(), R"({"acceptedSequence":1,"protocolVersion":1,"type":"ack"})");
  ASSERT_TRUE(engine.recorder->wait_for_steps(1));
  auto done = engine.manager.finalize(engine.app);
  ASSERT_TRUE(done.has_value());
  const std::string manifest =
      smart_capture::testing::read_text(std::filesystem::path(done->directory) / "manifest-v1.json");
  EXPECT_NE(manifest.find("\"selector\": \"a#orders\""), std::string::npos);
  // After finalize the engine refuses, and the refusal reaches the extension.
  client->send_text(s.event(2));
  EXPECT_EQ(client->read_text(), error_text("invalid_state", "활성 세션이 없습니다."));
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
