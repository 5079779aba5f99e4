// The companion listener against a Beast server that reads the same frames with the same reader,
// hands their events on and acks them, in interleaved rounds: each round sends events with a few in flight on one
// authenticated connection to a recording on the fake capture backend, and as many frames to the plain server; the two
// rates are compared within the round, so that a machine busy with other work weighs on
// both sides of each ratio alike.
//
// Then the whole app, on the shell's fake backend, takes 15,000 events a second through its
// companion while the page's "companion_snapshot" is timed from send to answer: every event
// is a "companion-updated" for the page, queued on the main thread where the answer is also
// delivered. The fake backend stands in for GTK and WebKit, which need a display and a page
// that times itself; the queue in front of them is the app's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_scratch.hpp"
#include "base/channel.hpp"
#include "capture_macos/fake_backend.hpp"
#include "companion/manager.hpp"
#include "companion/protocol.hpp"
#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "companion/testing/raw_websocket.hpp"
#include "lib/run.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "ratio.hpp"
#include "shell/fake_backend.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace velotra_desktop_lib;

constexpr int kRounds = 15;
constexpr int kEventsPerRound = 6'000;
constexpr int kWarmUpEvents = 10'000;
constexpr int kWindow = 1;          // frames in flight
constexpr int kFloodRate = 15'000;  // events a second
constexpr int kFloodSeconds = 4;
constexpr auto kSnapshotEvery = std::chrono::milliseconds(20);
const std::string& kId = companion::testing::kExtensionId;

using bench::ms;
using bench::percentile;

websocket::stream<tcp::socket> connect(asio::io_context& io, std::uint16_t port) {
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, "chrome-extension://" + kId); }));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  return ws;
}

// The processor time of the whole process: the client, the server and whatever the server
// hands work to. Only one side is active in a round; the other's threads wait on a socket.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Rate {
  double per_second;      // of the clock on the wall
  double per_cpu_second;  // of processor time
};

// Sends `count` frames with `window` of them in flight: a new one for each answer that
// `is_answer` accepts. With one in flight every frame costs each side one wake-up, however
// busy the machine: with more, how many frames one read finds, and so the processor time a
// frame costs, follows the load.
template <typename Frame, typename IsAnswer>
Rate drive(websocket::stream<tcp::socket>& ws, int count, int window, Frame frame, IsAnswer is_answer) {
  beast::flat_buffer buffer;
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  int sent = 0;
  for (; sent < std::min(window, count); ++sent) ws.write(asio::buffer(frame()));
  for (int answered = 0; answered < count;) {
    buffer.clear();
    ws.read(buffer);
    if (!is_answer(beast::buffers_to_string(buffer.data()))) continue;
    ++answered;
    if (sent < count) {
      ws.write(asio::buffer(frame()));
      ++sent;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {count / seconds, count / (process_cpu_seconds() - cpu_start)};
}

std::string envelope_head(const std::string& install) {
  return R"({"protocolVersion":1,"extensionId":")" + kId + R"(","installToken":")" + install + R"(",)";
}

std::string event_frame(const std::string& head, const std::string& session, std::uint64_t sequence) {
  // Viewport events are queued to the worker and never become steps: the wire, the checks
  // and the page's updates are what is measured.
  static const std::string event = companion::testing::event_json({{"eventType", R"("viewport")"}});
  return head + R"("sessionToken":")" + session + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"message":{"type":"semantic-event","payload":{"event":)" + event + "}}}";
}

// The companion on its own: the listener and a recording on the scripted backend.
class CompanionSide {
 public:
  CompanionSide() {
    (void)engine_.select_window();
    auto started = engine_.manager.start(engine_.app);
    app_->set_engine(
        [this](capture_protocol::CompanionSemanticEvent e) { return engine_.manager.submit_companion(e); });
    companion::ServerOptions options;
    options.port = 0;
    manager_.emplace(std::make_shared<platform::fake::MemorySecretStore>(), options);
    manager_->start_server(app_);
    app_->wait_until([&] { return manager_->bound_port().has_value(); });
    manager_->begin_capture(started ? started->session_id : "none");
    head_ = envelope_head(manager_->shared()->state.lock()->pairing.install_token);
    session_ = manager_->shared()->state.lock()->active_session->session_token;
    ws_.emplace(connect(io_, *manager_->bound_port()));
    ws_->write(asio::buffer(head_ + R"("sequence":0,"message":{"type":"hello"}})"));
    beast::flat_buffer buffer;
    ws_->read(buffer);
  }
  ~CompanionSide() {
    ws_->next_layer().close();
    manager_->stop_server();
    (void)engine_.manager.finalize(engine_.app);
  }
  Rate round(int count) {
    return drive(
        *ws_, count, kWindow, [&] { return event_frame(head_, session_, ++sequence_); },
        [](const std::string& text) { return text.find(R"("type":"ack")") != std::string::npos; });
  }

 private:
  smart_capture::testing::EngineFixture engine_;
  std::shared_ptr<companion::testing::RecordingApp> app_ = std::make_shared<companion::testing::RecordingApp>();
  std::optional<companion::CompanionManager> manager_;
  asio::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  std::string head_;
  std::string session_;
  std::uint64_t sequence_ = 0;
};

// The floor: a Beast server that does what any server of this protocol must with a frame: it
// reads the envelope with the companion's own reader, hands the event on to a thread of its own
// (as the companion hands it to the recording's worker) and answers the companion's ack. What
// the ratio measures beyond it is the companion's own work: its state, its checks, the
// engine's side of the event and the page's updates.
class PlainSide {
 public:
  PlainSide() : acceptor_(server_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    auto [sender, receiver] = base::make_channel<capture_protocol::CompanionSemanticEvent>();
    consumer_ = std::thread([rx = std::move(receiver)]() mutable {
      std::optional<capture_protocol::CompanionSemanticEvent> event;
      while (rx.recv_for(std::chrono::hours(1), event) != base::RecvStatus::Closed) event.reset();
    });
    server_ = std::thread([this, tx = std::move(sender)] {
      tcp::socket socket = acceptor_.accept();
      socket.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      ws.text(true);
      beast::flat_buffer buffer;
      beast::error_code ec;
      while (!ec) {
        buffer.clear();
        ws.read(buffer, ec);
        if (ec) break;
        const auto* data = static_cast<const char*>(buffer.data().data());
        auto envelope = companion::read_client_envelope(std::string_view(data, buffer.size()));
        if (!envelope) std::abort();
        if (auto* event = std::get_if<companion::SemanticEventMessage>(&envelope->message)) {
          if (!tx.send(std::move(event->event))) std::abort();
        }
        ws.write(asio::buffer(companion::write_server_message(companion::ack_message(envelope->sequence))), ec);
      }
    });
    ws_.emplace(connect(io_, acceptor_.local_endpoint().port()));
  }
  ~PlainSide() {
    ws_->next_layer().close();
    server_.join();  // its sender goes with it, which ends the consumer
    consumer_.join();
  }
  Rate round(int count) {
    return drive(
        *ws_, count, kWindow, [&] { return event_frame(head_, session_, ++sequence_); },
        [](const std::string& text) { return text.find(R"("type":"ack")") != std::string::npos; });
  }

 private:
  asio::io_context server_io_;
  tcp::acceptor acceptor_;
  std::thread consumer_;
  std::thread server_;
  asio::io_context io_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  const std::string head_ = envelope_head(std::string(64, '0'));
  const std::string session_ = std::string(64, '1');
  std::uint64_t sequence_ = 0;
};

// ---- The flood through the whole app -----------------------------------------------------

struct Flood {
  double events_per_second = 0;
  int acknowledged = 0;
  int sent = 0;
  std::vector<double> snapshot_ms;
};

Flood flood_through_the_app(const std::filesystem::path& scratch) {
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  auto shell_backend = std::make_shared<shell::fake::FakeBackend>();
  shell_backend->launch_urls = {"velotra://launch"};
  capture_macos::fake::FakeBackends capture;
  std::promise<shell::App> app_promise;
  std::once_flag once;
  RunOptions options;
  options.shell_backend = shell_backend;
  options.capture_backends = capture.backends();
  options.opener = std::make_shared<testing::RecordingOpener>();
  options.secrets = std::make_shared<platform::fake::MemorySecretStore>();
  options.companion_server = companion::ServerOptions{.port = 0};
  options.accept_deep_link = [&](const shell::App& app, const std::string&) {
    std::call_once(once, [&] { app_promise.set_value(app); });
  };
  auto exit_code = std::async(std::launch::async, [options] { return run_with(options); });
  const shell::App app = app_promise.get_future().get();
  shell_backend->wait_ready();
  auto invoke = [&](const char* name, const char* args = "{}") { return shell_backend->invoke(name, args).get(); };

  capture_macos::ShareableContent content;
  content.windows.push_back({7, {0, 0, 800, 600}, 42});
  capture.screen->set_content(content);
  capture.screen->queue_picker_outcome(capture_macos::fake::picked_window(7, 42, {0, 0, 800, 600}));
  if (!invoke("select_smart_capture_target", R"({"target":"window"})").ok || !invoke("start_smart_capture").ok) {
    std::fprintf(stderr, "the recording did not start\n");
    std::exit(1);
  }
  auto manager = app.state<companion::CompanionManager>();
  while (!manager->bound_port()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string head = envelope_head(manager->shared()->state.lock()->pairing.install_token);
  const std::string session = manager->shared()->state.lock()->active_session->session_token;

  // A plain socket, so that one thread can send at a steady pace while another reads the answers.
  companion::testing::RawClient extension(*manager->bound_port());
  if (!extension.connected() || extension.handshake().rfind("HTTP/1.1 101", 0) != 0) std::abort();
  extension.send_text(head + R"("sequence":0,"message":{"type":"hello"}})");
  if (!extension.read_text()) std::abort();

  Flood flood;
  constexpr int kTotal = kFloodRate * kFloodSeconds;
  std::atomic<bool> flowing{true};
  std::atomic<int> acknowledged{0};
  std::thread reader([&] {
    int answers = 0;
    while (answers < kTotal) {
      auto text = extension.read_text();
      if (!text) break;
      ++answers;
      if (text->find(R"("type":"ack")") != std::string::npos) acknowledged.fetch_add(1);
    }
    flowing = false;
  });
  const auto start = Clock::now();
  std::thread writer([&] {
    // Each millisecond, the events due by then in one send.
    std::uint64_t sequence = 0;
    for (int sent = 0; sent < kTotal;) {
      const auto now = Clock::now();
      const int due =
          std::min<int>(kTotal, static_cast<int>(std::chrono::duration<double>(now - start).count() * kFloodRate) + 1);
      std::string batch;
      for (; sent < due; ++sent)
        batch += companion::testing::RawClient::frame(0x1, event_frame(head, session, ++sequence));
      if (!batch.empty()) extension.send_raw(batch);
      std::this_thread::sleep_until(now + std::chrono::milliseconds(1));
    }
  });
  // The first half second lets the queue reach its steady length; the flood lasts until the
  // last event's answer, which on a busy machine comes well after the last event was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (flowing) {
    const auto sent = Clock::now();
    const auto answer = invoke("companion_snapshot");
    if (!answer.ok) std::abort();
    flood.snapshot_ms.push_back(ms(Clock::now() - sent));
    std::this_thread::sleep_for(kSnapshotEvery);
  }
  writer.join();
  reader.join();
  flood.sent = kTotal;
  flood.acknowledged = acknowledged.load();
  flood.events_per_second = flood.acknowledged / std::chrono::duration<double>(Clock::now() - start).count();

  (void)invoke("finalize_smart_capture");
  shell_backend->terminate();
  (void)exit_code.get();
  return flood;
}

}  // namespace

int main() {
  // Everything the benchmark and the app write goes under one private folder.
  const test_tools::TempDir scratch{"velotra-bench"};
  bench::keep_the_app_in(scratch.path());

  // Per round, the ratio of rates per second of processor time, which a changing share of
  // the processors taken by other work does not move as it moves wall-clock rates. Its
  // kernel part (wake-ups, how many frames one read finds) still follows the load. The
  // kernel's split of it into user and system time is sampled at the tick, too coarse for
  // rounds this short.
  std::vector<double> ratios;
  std::vector<double> wall_ratios;
  {
    CompanionSide companion;
    PlainSide plain;
    // Rounds of each, not counted, until both run at their pace: the companion's first
    // thousands of events are markedly slower.
    (void)companion.round(kWarmUpEvents);
    (void)plain.round(kWarmUpEvents / 4);
    for (int r = 0; r < kRounds; ++r) {
      // Alternating which side goes first, so a change of load in mid-round weighs on both.
      Rate c{};
      Rate e{};
      if (r % 2 == 0) {
        c = companion.round(kEventsPerRound);
        e = plain.round(kEventsPerRound);
      } else {
        e = plain.round(kEventsPerRound);
        c = companion.round(kEventsPerRound);
      }
      ratios.push_back(c.per_cpu_second / e.per_cpu_second);
      wall_ratios.push_back(c.per_second / e.per_second);
      std::printf(
          "round %d: companion %.0f events/s (%.0f per CPU second), plain server %.0f events/s (%.0f per CPU second), "
          "ratio %.2f (wall clock %.2f)\n",
          r + 1, c.per_second, c.per_cpu_second, e.per_second, e.per_cpu_second, ratios.back(), wall_ratios.back());
    }
  }

  const Flood flood = flood_through_the_app(scratch.path());
  std::printf(
      "app flood: %d of %d events acknowledged, %.0f events/s; companion_snapshot (%zu during the flood)"
      " p50 %.2f ms, p95 %.2f ms, max %.2f ms\n",
      flood.acknowledged, flood.sent, flood.events_per_second, flood.snapshot_ms.size(),
      percentile(flood.snapshot_ms, 0.5), percentile(flood.snapshot_ms, 0.95), percentile(flood.snapshot_ms, 1.0));
  std::printf(
      "companion/plain server of wall-clock time %.2f; companion_snapshot at %d events/s: p95 %.2f ms, max %.2f ms "
      "(target under 100 ms)\n",
      percentile(wall_ratios, 0.5), kFloodRate, percentile(flood.snapshot_ms, 0.95),
      percentile(flood.snapshot_ms, 1.0));
  bench::print_ratio("companion events per CPU second", "plain server events per CPU second", percentile(ratios, 0.5),
                     ratios.size());
  return 0;
}
