// The listener and its connections. Everything runs as asynchronous operations on the
// listener thread's own io_context: a read stays pending while the interval timer checks
// for session changes, which a blocking read with a socket time-out cannot do without
// leaving the stream unusable.
#include "companion/server.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <deque>

#include "web_url/url.hpp"

namespace velotra_desktop_lib::companion {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kOriginRefused = "Chrome extension Origin만 허용됩니다.";
constexpr std::size_t kExtensionIdLength = 32;
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Reading stops while this much waits to be written: a peer that does not read cannot make
// the queue of answers grow past it.
constexpr std::size_t kOutboxLimit = 64 * 1024;

bool printable(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

}  // namespace

// The host is taken as the parser serializes it, so a percent-encoded letter is not a letter.
std::optional<std::string> origin_extension_id(std::string_view origin) {
  if (!printable(origin)) return std::nullopt;
  auto url = web_url::parse_url(origin);
  if (!url || url->scheme != "chrome-extension") return std::nullopt;
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  if (!url->host || url->host->size() != kExtensionIdLength) return std::nullopt;
  for (const char c : *url->host) {
    if (c < 'a' || c > 'p') return std::nullopt;
  }
  return *url->host;
}

namespace {

bool websocket_upgrade(const http::request<http::empty_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  return req.find(http::field::sec_websocket_key) != req.end() && req[http::field::sec_websocket_version] == "13";
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(CompanionManager manager, AppHandle app, tcp::socket socket)
      : manager_(std::move(manager)),
        options_(manager_.shared()->options),
        app_(std::move(app)),
        ws_(std::move(socket)),
        tick_(ws_.get_executor()),
        deadline_(ws_.get_executor()),
        write_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()) {}

  // `on_request` once the upgrade request is read, `on_done` once the connection is over.
  void set_hooks(std::function<void()> on_request, std::function<void()> on_done) {
    on_request_ = std::move(on_request);
    on_done_ = std::move(on_done);
  }

  // Reads the upgrade request; nothing is answered before `serve`.
  void start() {
    arm_deadline();
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(0);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_request_read(ec); });
  }

  // Given the slot: answers the request read, and has a fresh deadline for its hello.
  void serve() {
    arm_deadline();
    on_request();
  }

  // Whether the peer has sent anything yet.
  bool heard() {
    error_code ec;
    return request_read_ || buffer_.size() > 0 || beast::get_lowest_layer(ws_).socket().available(ec) > 0;
  }

  // Ends a handshake still being read; its read fails and reports it.
  void drop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).cancel();
  }

 private:
  struct Outgoing {
    std::string text;
    bool end_on_failure;
  };

  void refuse_handshake(const std::string& text) {
    manager_.reject(app_, "WebSocket handshake 거부: " + text);
    close_socket();
    finish_quietly();
  }

  void arm_deadline() {
    deadline_.expires_after(options_.handshake_deadline);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->authenticated_ || self->ending_) return;
      if (self->upgraded_) return self->end();
      self->drop();
    });
  }

  void on_request_read(error_code ec) {
    if (ec) return refuse_handshake(ec.message());
    deadline_.cancel();
    request_ = parser_.release();
    request_read_ = true;
    if (auto ready = std::exchange(on_request_, nullptr)) ready();
  }

  void on_request() {
    if (finished_) return;
    if (!websocket_upgrade(request_)) {
      // The protocol refuses it with its own answer and error.
      ws_.async_accept(request_, [self = shared_from_this()](error_code e) {
        self->refuse_handshake(e ? e.message() : "not a WebSocket upgrade");
      });
      return;
    }
    std::optional<std::string> id;
    if (auto origin = request_.find(http::field::origin); origin != request_.end()) {
      id = origin_extension_id(std::string_view(origin->value().data(), origin->value().size()));
    }
    if (!id) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
      res->body() = std::string(kOriginRefused);
      res->prepare_payload();
      http::async_write(beast::get_lowest_layer(ws_), *res, [self = shared_from_this(), res](error_code, std::size_t) {
        self->refuse_handshake("Origin refused (403 Forbidden)");
      });
      return;
    }
    origin_id_ = std::move(*id);
    ws_.read_message_max(options_.max_message_bytes);
    ws_.async_accept(request_, [self = shared_from_this()](error_code e) { self->on_accepted(e); });
  }

  void on_accepted(error_code ec) {
    if (ec) return refuse_handshake(ec.message());
    upgraded_ = true;
    ws_.text(true);
    // Beast answers a close frame and then waits for the peer to end the stream; the
    // connection is over for the state and the page when the frame arrives. Beast holds the
    // callback only while one of this connection's operations runs.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) wind_down();
    });
    schedule_tick();
    read_next();
  }

  void schedule_tick() {
    tick_.expires_after(options_.read_interval);
    tick_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->ending_) return;
      // Beast has begun to fail the connection (a protocol error): it sends its close frame
      // and waits for the peer, which may never answer.
      if (!self->ws_.is_open()) return self->wind_down();
      self->announce();
      self->schedule_tick();
    });
  }

  void read_next() {
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (finished_) return;
    if (ec) {
      tell_ended();
      return close_now();
    }
    if (ending_) return;
    if (ws_.got_text()) {
      const std::string text = beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      handle_text(text);
    } else {
      in_.consume(in_.size());
    }
    if (ending_) return;
    announce();
    if (ending_) return;
    if (outbox_bytes_ > kOutboxLimit) {
      reading_paused_ = true;
      return;
    }
    read_next();
  }

  void announce() {
    if (!authenticated_ || ending_) return;
    const auto session = manager_.shared()->state.lock()->active_session;
    std::optional<std::string> token;
    if (session) token = session->session_token;
    if (token == announced_) return;
    send(session_message("session", session), true);
    announced_ = std::move(token);
    last_sequence_ = 0;
  }

  void send(const ServerMessage& message, bool end_on_failure) {
    if (ending_) return;
    outbox_.push_back({write_server_message(message), end_on_failure});
    outbox_bytes_ += outbox_.back().text.size();
    if (!writing_) write_next();
  }

  void write_next() {
    if (finished_) return;
    if (outbox_.empty()) {
      writing_ = false;
      if (closing_when_written_) return close_now();
      if (reading_paused_ && !ending_) {
        reading_paused_ = false;
        read_next();
      }
      return;
    }
    writing_ = true;
    const std::uint64_t id = ++write_id_;
    write_timer_.expires_after(options_.write_deadline);
    write_timer_.async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec || self->finished_ || !self->writing_ || self->write_id_ != id) return;
      // The peer reads nothing; a stream whose write was cut short cannot carry on.
      self->close_now();
    });
    ws_.async_write(asio::buffer(outbox_.front().text), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->finished_) return;
      self->write_timer_.cancel();
      const bool fatal = ec && self->outbox_.front().end_on_failure;
      self->outbox_bytes_ -= self->outbox_.front().text.size();
      self->outbox_.pop_front();
      if (fatal) {
        self->outbox_.clear();
        self->outbox_bytes_ = 0;
        self->end();
      }
      self->write_next();
    });
  }

  void send_error(std::string_view code, std::string_view message) { send(error_message(code, message), false); }

  // The server ends the connection: over for the state and the page at once; what is queued
  // still goes out, within the write deadline.
  void end() {
    if (ending_) return;
    tell_ended();
    if (!writing_) return close_now();
    closing_when_written_ = true;
    close_within_deadline();
  }

  // The peer or the protocol closes: over at once, and Beast's closing handshake gets the
  // write deadline to finish.
  void wind_down() {
    if (ending_) return;
    tell_ended();
    close_within_deadline();
  }

  void close_within_deadline() {
    close_timer_.expires_after(options_.write_deadline);
    close_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close_now();
    });
  }

  void tell_ended() {
    if (ending_) return;
    ending_ = true;
    tick_.cancel();
    deadline_.cancel();
    if (!upgraded_) return;
    manager_.shared()->state.lock()->connected = false;
    manager_.emit(app_);
  }

  void close_now() {
    if (finished_) return;
    tell_ended();
    close_socket();
    finish_quietly();
  }

  void close_socket() {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void finish_quietly() {
    if (finished_) return;
    finished_ = true;
    ending_ = true;
    tick_.cancel();
    deadline_.cancel();
    write_timer_.cancel();
    close_timer_.cancel();
    on_request_ = nullptr;
    if (auto done = std::exchange(on_done_, nullptr)) done();
  }

  std::optional<std::string> authentication_failure(const CompanionClientEnvelope& envelope) {
    auto state = manager_.shared()->state.lock();
    if (envelope.protocol_version != kProtocolVersion) return "지원하지 않는 companion protocol version입니다.";
    if (envelope.extension_id != origin_id_) return "Origin과 extension ID가 일치하지 않습니다.";
    if (!tokens_equal(envelope.install_token, state->pairing.install_token)) {
      return "설치 pairing token이 일치하지 않습니다.";
    }
    if (state->pairing.extension_id && envelope.extension_id != *state->pairing.extension_id) {
      return "등록되지 않은 Chrome extension입니다.";
    }
    return std::nullopt;
  }

  void handle_text(const std::string& text) {
    auto envelope = read_client_envelope(text);
    if (!envelope) {
      send_error("invalid_payload", envelope.error().display());
      manager_.reject(app_, "잘못된 companion payload");
      return;
    }
    if (auto failure = authentication_failure(*envelope)) {
      send_error("authentication_failed", *failure);
      manager_.reject(app_, *failure);
      return end();
    }
    std::visit(
        [&](auto& message) {
          using M = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<M, HelloMessage>) {
            hello(*envelope);
          } else if constexpr (std::is_same_v<M, PingMessage>) {
            if (!authenticated_) send_error("not_authenticated", "hello가 필요합니다.");
          } else {
            semantic_event(*envelope, std::move(message.event));
          }
        },
        envelope->message);
  }

  void hello(const CompanionClientEnvelope& envelope) {
    if (envelope.sequence != 0 || envelope.session_token) {
      send_error("invalid_hello", "hello sequence는 0이어야 합니다.");
      manager_.reject(app_, "잘못된 companion hello");
      return end();
    }
    std::optional<ActiveCompanionSession> session;
    {
      auto state = manager_.shared()->state.lock();
      state->connected = true;
      if (!state->pairing.extension_id) {
        state->pairing.extension_id = origin_id_;
        // Under the lock: a reset racing this must not be overwritten by the older record.
        if (auto written = manager_.write_pairing(state->pairing); !written) state->last_error = written.error();
      }
      session = state->active_session;
    }
    send(session_message("paired", session), true);
    std::optional<std::string> token;
    if (session) token = session->session_token;
    // A session the extension learns of here starts its count again, like any announced one.
    if (token != announced_) last_sequence_ = 0;
    announced_ = std::move(token);
    authenticated_ = true;
    deadline_.cancel();
    manager_.emit(app_);
  }

  void refuse_event(std::string_view code, std::string_view message, std::string reject_text) {
    send_error(code, message);
    manager_.reject(app_, std::move(reject_text));
  }
  void refuse_event(std::string_view code, std::string_view message) {
    refuse_event(code, message, std::string(message));
  }

  static bool viewport_valid(const capture_protocol::CompanionViewport& v) {
    return std::isfinite(v.width) && v.width > 0 && std::isfinite(v.height) && v.height > 0 &&
           v.device_pixel_ratio > 0 && v.device_pixel_ratio <= 8.0;
  }
  static bool window_valid(const capture_protocol::CompanionWindowGeometry& w) {
    constexpr double kTolerance = 2.0;
    return w.outer_width > 0 && w.outer_height > 0 && w.inner_width > 0 && w.inner_height > 0 &&
           w.inner_width <= w.outer_width + kTolerance && w.inner_height <= w.outer_height + kTolerance;
  }

  void semantic_event(const CompanionClientEnvelope& envelope, capture_protocol::CompanionSemanticEvent event) {
    if (!authenticated_) {
      send_error("not_authenticated", "hello가 필요합니다.");
      manager_.reject(app_, "인증 전 companion event");
      return end();
    }
    const auto session = manager_.shared()->state.lock()->active_session;
    if (!session)
      return refuse_event("no_active_session", "활성 Desktop 녹화가 없습니다.", "활성 세션 없는 companion event");
    if (!envelope.session_token || !tokens_equal(*envelope.session_token, session->session_token)) {
      return refuse_event("invalid_session", "session token이 일치하지 않습니다.");
    }
    if (last_sequence_ == UINT64_MAX || envelope.sequence != last_sequence_ + 1) {
      return refuse_event("invalid_sequence", "sequence가 연속적이지 않습니다.");
    }
    if (event.event_id.empty() || event.event_id.size() > 128) {
      return refuse_event("invalid_event", "event ID 길이가 잘못되었습니다.");
    }
    if (!viewport_valid(event.viewport)) return refuse_event("invalid_event", "viewport가 유효하지 않습니다.");
    if (event.url) {
      auto url = web_url::parse_url(*event.url);
      if (!url) return refuse_event("invalid_event", "URL이 유효하지 않습니다.");
      if (url->scheme != "http" && url->scheme != "https") {
        return refuse_event("invalid_event", "http/https URL만 허용됩니다.");
      }
    }
    if (!window_valid(event.window_geometry)) {
      return refuse_event("invalid_event", "Chrome window geometry가 유효하지 않습니다.");
    }
    if (auto submitted = app_->submit_companion(std::move(event)); !submitted) {
      return refuse_event(submitted.error().code, submitted.error().message);
    }
    {
      auto state = manager_.shared()->state.lock();
      state->accepted_events += 1;
      state->last_error.reset();
    }
    send(ack_message(envelope.sequence), false);
    manager_.emit(app_);
    last_sequence_ = envelope.sequence;
  }

  CompanionManager manager_;
  const ServerOptions options_;
  AppHandle app_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer tick_;
  asio::steady_timer deadline_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;
  std::function<void()> on_request_;
  std::function<void()> on_done_;
  beast::flat_buffer buffer_;
  beast::flat_buffer in_;
  http::request_parser<http::empty_body> parser_;
  http::request<http::empty_body> request_;
  std::deque<Outgoing> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::uint64_t write_id_ = 0;
  bool writing_ = false;
  bool reading_paused_ = false;
  bool closing_when_written_ = false;
  bool request_read_ = false;
  bool upgraded_ = false;
  bool authenticated_ = false;
  bool ending_ = false;
  bool finished_ = false;
  std::string origin_id_;
  std::optional<std::string> announced_;
  std::uint64_t last_sequence_ = 0;
};

// Serves one connection at a time, but reads the upgrade requests of those waiting in the
// meantime, so that the slot goes to the first whose request is complete: a socket that
// sends nothing holds up no one behind it.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(CompanionManager manager, AppHandle app, asio::io_context& io)
      : manager_(std::move(manager)),
        app_(std::move(app)),
        cap_(std::max<std::size_t>(1, manager_.shared()->options.max_pending_handshakes)),
        acceptor_(io) {}

  bool bind() {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), manager_.shared()->options.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(128, ec);
    if (ec) {
      manager_.fail(app_, "Chrome companion port를 열 수 없습니다: " + ec.message());
      return false;
    }
    manager_.shared()->port = acceptor_.local_endpoint().port();
    {
      auto state = manager_.shared()->state.lock();
      state->server_running = true;
      state->last_error.reset();
    }
    manager_.emit(app_);
    return true;
  }

  void accept_next() {
    // Every held socket has its request in and waits for the slot: the rest wait in the
    // listen queue until one leaves.
    if (accepting_ || (held() >= cap_ && reading_.empty())) return;
    accepting_ = true;
    acceptor_.async_accept([weak = weak_from_this()](error_code ec, tcp::socket socket) {
      auto self = weak.lock();
      if (!self) return;
      self->accepting_ = false;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        self->manager_.fail(self->app_, "Chrome companion 연결 실패: " + ec.message());
        return self->accept_next();
      }
      self->admit(std::move(socket));
      self->accept_next();
    });
  }

 private:
  using Held = std::shared_ptr<Connection>;

  [[nodiscard]] std::size_t held() const { return reading_.size() + waiting_.size(); }

  void admit(tcp::socket socket) {
    if (held() >= cap_ && !reading_.empty()) {
      auto victim = std::find_if(reading_.begin(), reading_.end(), [](const Held& c) { return !c->heard(); });
      if (victim == reading_.end()) victim = reading_.begin();
      const Held dropped = *victim;
      reading_.erase(victim);
      dropped->drop();
    }
    const std::weak_ptr<Listener> weak = weak_from_this();
    auto connection = std::make_shared<Connection>(manager_, app_, std::move(socket));
    Connection* const raw = connection.get();
    connection->set_hooks(
        [weak, raw] {
          if (auto self = weak.lock()) self->request_read(raw);
        },
        [weak, raw] {
          if (auto self = weak.lock()) self->done(raw);
        });
    reading_.push_back(connection);
    connection->start();
  }

  void request_read(Connection* connection) {
    auto it = std::find_if(reading_.begin(), reading_.end(), [&](const Held& c) { return c.get() == connection; });
    if (it == reading_.end()) return;
    waiting_.push_back(*it);
    reading_.erase(it);
    grant();
  }

  void done(Connection* connection) {
    const auto same = [&](const Held& c) { return c.get() == connection; };
    reading_.erase(std::remove_if(reading_.begin(), reading_.end(), same), reading_.end());
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), same), waiting_.end());
    if (serving_.get() == connection) serving_.reset();
    grant();
    accept_next();
  }

  void grant() {
    if (serving_ || waiting_.empty()) return;
    serving_ = waiting_.front();
    waiting_.pop_front();
    serving_->serve();
  }

  CompanionManager manager_;
  AppHandle app_;
  const std::size_t cap_;
  tcp::acceptor acceptor_;
  bool accepting_ = false;
  std::deque<Held> reading_;  // in the order accepted
  std::deque<Held> waiting_;  // request read, in the order completed
  Held serving_;
};

}  // namespace

void listen(const CompanionManager& manager, const AppHandle& app, const std::shared_ptr<asio::io_context>& io) {
  // Owns the held connections; they refer back to it weakly.
  auto listener = std::make_shared<Listener>(manager, app, *io);
  if (!listener->bind()) return;
  listener->accept_next();
  try {
    io->run();
  } catch (const std::exception& e) {
    manager.fail(app, std::string("Chrome companion 연결 실패: ") + e.what());
  }
}

}  // namespace velotra_desktop_lib::companion
