// One authenticated connection sends 10,000 valid events to a recording on the fake capture
// backend; the acknowledgement's round trip (p50, p99) and events per second, beside a Beast
// echo server answering the same frames on the same machine as the floor.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "companion/manager.hpp"
#include "companion/shared.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "platform/memory_secret_store.hpp"
#include "smart_capture/testing/engine_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velotra_desktop_lib;

constexpr int kEvents = 10'000;
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

struct Figures {
  double p50_us;
  double p99_us;
  double per_second;
};

websocket::stream<tcp::socket> connect(asio::io_context& io, std::uint16_t port) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "chrome-extension://" + kId); }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  return ws;
}

// Sends each frame and waits for the answer `is_answer` accepts.
template <typename Frame, typename IsAnswer>
Figures drive(websocket::stream<tcp::socket>& ws, Frame frame, IsAnswer is_answer) {
  std::vector<double> latencies;
  latencies.reserve(kEvents);
  beast::flat_buffer buffer;
  const auto start = Clock::now();
  for (int i = 1; i <= kEvents; ++i) {
    const std::string text = frame(i);
    const auto sent = Clock::now();
    ws.write(asio::buffer(text));
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      if (is_answer(beast::buffers_to_string(buffer.data()))) break;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], kEvents / seconds};
}

Figures companion_figures() {
  smart_capture::testing::EngineFixture engine;
  (void)engine.select_window();
  auto started = engine.manager.start(engine.app);
  auto app = std::make_shared<companion::testing::RecordingApp>();
  app->set_engine([&](capture_protocol::CompanionSemanticEvent e) { return engine.manager.submit_companion(e); });
  companion::ServerOptions options;
  options.port = 0;
  companion::CompanionManager manager(std::make_shared<platform::fake::MemorySecretStore>(), options);
  manager.start_server(app);
  app->wait_until([&] { return manager.bound_port().has_value(); });
  manager.begin_capture(started ? started->session_id : "none");
  const std::string install = manager.shared()->state.lock()->pairing.install_token;
  const std::string session = manager.shared()->state.lock()->active_session->session_token;

  asio::io_context io;
  auto ws = connect(io, *manager.bound_port());
  const std::string head =
      R"({"protocolVersion":1,"extensionId":")" + kId + R"(","installToken":")" + install + R"(",)";
  ws.write(asio::buffer(head + R"("sequence":0,"message":{"type":"hello"}})"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  // Viewport events are queued to the worker and never become steps: the wire and the
  // checks are what is measured.
  const std::string event = companion::testing::event_json({{"eventType", R"("viewport")"}});
  auto frame = [&](int i) {
    return head + R"("sessionToken":")" + session + R"(","sequence":)" + std::to_string(i) +
           R"(,"message":{"type":"semantic-event","payload":{"event":)" + event + "}}}";
  };
  const auto figures =
      drive(ws, frame, [](const std::string& text) { return text.find(R"("type":"ack")") != std::string::npos; });
  ws.next_layer().close();
  manager.stop_server();
  (void)engine.manager.finalize(engine.app);
  return figures;
}

Figures echo_figures(const std::string& sample) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    tcp::socket socket = acceptor.accept();
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    beast::flat_buffer buffer;
    beast::error_code ec;
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
      if (!ec) {
        ws.text(true);
        ws.write(buffer.data(), ec);
      }
    }
  });
  asio::io_context io;
  auto ws = connect(io, port);
  const auto figures = drive(
      ws, [&](int) { return sample; }, [](const std::string&) { return true; });
  ws.next_layer().close();
  server.join();
  return figures;
}

}  // namespace

int main() {
  const auto companion = companion_figures();
  const std::string sample = R"({"protocolVersion":1,"extensionId":")" + kId + R"(","sequence":1,"message":)" +
                             companion::testing::event_json() + "}";
  const auto echo = echo_figures(sample);
  std::printf("companion: %d events, ack p50 %.1f us, p99 %.1f us, %.0f events/s\n", kEvents, companion.p50_us,
              companion.p99_us, companion.per_second);
  std::printf("beast echo: p50 %.1f us, p99 %.1f us, %.0f messages/s\n", echo.p50_us, echo.p99_us, echo.per_second);
  std::printf("companion rate / echo rate: %.2f\n", companion.per_second / echo.per_second);
  return 0;
}
