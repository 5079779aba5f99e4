// The listener and its connections. Everything runs as asynchronous operations on the
// listener thread's own io_context: a read stays pending while the interval timer checks
// for session changes, which a blocking read with a socket time-out cannot do without
// leaving the stream unusable.
#include "companion/server.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <limits>

#include "companion/connection_core.hpp"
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
// Room for the messages an extension sends; a read buffer grown past it is given back after
// its message.
constexpr std::size_t kKeptReadRoom = 64 * 1024;

// A trim walks every arena of the allocator: after a large message at most this often, not
// at a flood's rate; a trim put off is made at a later tick.
constexpr auto kTrimEvery = std::chrono::seconds(1);

// Whether the allocator's free pages went back now.
bool give_back_memory() {
  static std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t seen = last.load();
  if (now - seen < std::chrono::nanoseconds(kTrimEvery).count()) return false;
  if (!last.compare_exchange_strong(seen, now)) return false;
  ::malloc_trim(0);
  return true;
}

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
    return phase_ != Phase::ReadingRequest || buffer_.size() > 0 ||
           beast::get_lowest_layer(ws_).socket().available(ec) > 0;
  }

  // Ends a handshake still being read; its read fails and reports it.
  void drop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).cancel();
  }

 private:
  enum class Phase {
    ReadingRequest,
    RequestRead,  // waits for the slot
    Answering,    // the upgrade, or its refusal, is being written
    Open,         // reading messages
    Paused,       // reading waits for the queue of writes to drain
    // Over for the state and the page; only the socket is left to close, once what is queued
    // is written (Draining) or once Beast's closing handshake ends (Closing), within the
    // write deadline either way.
    Draining,
    Closing,
    Finished,
  };

  [[nodiscard]] bool upgraded() const { return phase_ == Phase::Open || phase_ == Phase::Paused; }
  [[nodiscard]] bool ending() const { return phase_ >= Phase::Draining; }

  void refuse_handshake(const std::string& text) {
    manager_.reject(app_, "WebSocket handshake 거부: " + text);
    close_socket();
    finish_quietly();
  }

  void arm_deadline() {
    deadline_.expires_after(options_.handshake_deadline);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      // A hello waiting for the keychain was heard: the keychain's own deadline ends it.
      if (ec || self->ending() || self->binding_ || (self->core_ && self->core_->authenticated())) return;
      if (self->upgraded()) return self->end();
      self->drop();
    });
  }

  void on_request_read(error_code ec) {
    if (ec) return refuse_handshake(ec.message());
    deadline_.cancel();
    request_ = parser_.release();
    phase_ = Phase::RequestRead;
    if (auto ready = std::exchange(on_request_, nullptr)) ready();
  }

  void on_request() {
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Answering;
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
    // The largest message is Beast's own default: the reader and the checks answer whatever
    // fits in it, and only one message is held at a time.
    ws_.async_accept(request_, [self = shared_from_this(), id = std::move(*id)](error_code e) mutable {
      self->on_accepted(e, std::move(id));
    });
  }

  void on_accepted(error_code ec, std::string origin_id) {
    if (ec) return refuse_handshake(ec.message());
    phase_ = Phase::Open;
    core_.emplace(manager_, app_, std::move(origin_id));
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
      if (ec || self->ending()) return;
      // Beast has begun to fail the connection (a protocol error): it sends its close frame
      // and waits for the peer, which may never answer.
      if (!self->ws_.is_open()) return self->wind_down();
      if (self->trim_owed_) self->trim_owed_ = !give_back_memory();
      self->announce();
      self->schedule_tick();
    });
  }

  void read_next() {
    reading_ = true;
    ws_.async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    reading_ = false;
    if (phase_ == Phase::Finished) return;
    if (ec) return close_now();
    if (ending()) return;
    if (ws_.got_text()) {
      const auto data = in_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (binding_) {
        held_bytes_ += text.size();
        held_.emplace_back(text);
      } else {
        handle_text(text);
      }
    }
    in_.consume(in_.size());
    // A large message's room, and what reading it took, go back: the allocator would keep
    // the pages for the next large allocation of this thread.
    if (in_.capacity() > kKeptReadRoom) {
      in_.shrink_to_fit();
      trim_owed_ = !give_back_memory();
    }
    go_on();
  }

  // After a message, a drained queue of writes or a hello's binding: the messages held
  // meanwhile, in order, then the next read, unless the connection must wait.
  void go_on() {
    while (!held_.empty() && !binding_ && !ending() && outbox_bytes_ <= kOutboxLimit) {
      const std::string text = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= text.size();
      handle_text(text);
    }
    if (ending()) return;
    announce();
    if (ending()) return;
    // While a hello binds, reading goes on (a ping is answered) but holds at most this much.
    if (outbox_bytes_ > kOutboxLimit || held_bytes_ > kOutboxLimit) {
      phase_ = Phase::Paused;
      return;
    }
    phase_ = Phase::Open;
    if (!reading_) read_next();
  }

  void handle_text(std::string_view text) { apply(core_->on_text(text)); }

  void apply(ConnectionCore::Outcome outcome) {
    const bool was_authenticated = core_->authenticated();
    if (outcome.action == ConnectionCore::Action::Bind) return bind();
    if (!was_authenticated && core_->authenticated()) deadline_.cancel();
    if (outcome.reply) send(std::move(*outcome.reply));
    if (outcome.action == ConnectionCore::Action::End) end();
  }

  // The hello's keychain side runs on the keychain thread; its answer comes back to this
  // connection's thread. The slot stays this connection's until then, so at most one binding
  // waits at a time, whatever the peers do.
  void bind() {
    binding_ = true;
    std::shared_ptr<asio::io_context> io;
    {
      std::lock_guard lock(manager_.shared()->listener_mutex);
      io = manager_.shared()->io;
    }
    if (!io) return;
    run_on_keychain_thread(*manager_.shared(), [binding = core_->binding(), io = std::move(io),
                                                weak = std::weak_ptr<Connection>(shared_from_this())] {
      auto refused = binding();
      asio::post(*io, [weak, refused = std::move(refused)] {
        if (auto self = weak.lock()) self->on_bound(refused);
      });
    });
  }

  void on_bound(const std::optional<std::string>& refused) {
    binding_ = false;
    if (phase_ == Phase::Finished) {
      if (auto done = std::exchange(on_done_, nullptr)) done();
      return;
    }
    if (ending()) return;
    const bool was_authenticated = core_->authenticated();
    auto outcome = core_->bound(refused);
    if (!was_authenticated && core_->authenticated()) deadline_.cancel();
    if (outcome.reply) send(std::move(*outcome.reply));
    if (outcome.action == ConnectionCore::Action::End) return end();
    go_on();
  }

  void announce() {
    // A hello's answer tells the session itself.
    if (!core_ || ending() || binding_) return;
    if (auto reply = core_->announce()) send(std::move(*reply));
  }

  void send(ConnectionCore::Reply reply) {
    if (ending()) return;
    const bool idle = outbox_.empty();
    outbox_bytes_ += reply.text.size();
    outbox_.push_back(std::move(reply));
    if (idle) write_next();
  }

  // The front of the queue is the write in progress.
  void write_next() {
    if (phase_ == Phase::Finished) return;
    if (outbox_.empty()) {
      if (phase_ == Phase::Draining) return close_now();
      if (phase_ == Phase::Paused) go_on();
      return;
    }
    const std::uint64_t id = ++write_id_;
    write_timer_.expires_after(options_.write_deadline);
    write_timer_.async_wait([self = shared_from_this(), id](error_code ec) {
      if (ec || self->phase_ == Phase::Finished || self->outbox_.empty() || self->write_id_ != id) return;
      // The peer reads nothing; a stream whose write was cut short cannot carry on.
      self->close_now();
    });
    ws_.async_write(asio::buffer(outbox_.front().text), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->phase_ == Phase::Finished) return;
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

  // The server ends the connection: over for the state and the page at once; what is queued
  // still goes out, within the write deadline.
  void end() {
    if (ending()) return;
    tell_ended();
    if (outbox_.empty()) return close_now();
    phase_ = Phase::Draining;
    close_within_deadline();
  }

  // The peer or the protocol closes: over at once, and Beast's closing handshake gets the
  // write deadline to finish.
  void wind_down() {
    if (ending()) return;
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
    if (ending()) return;
    const bool was_upgraded = upgraded();
    phase_ = Phase::Closing;
    tick_.cancel();
    deadline_.cancel();
    if (was_upgraded) core_->on_closed();
  }

  void close_now() {
    if (phase_ == Phase::Finished) return;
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
    if (phase_ == Phase::Finished) return;
    phase_ = Phase::Finished;
    tick_.cancel();
    deadline_.cancel();
    write_timer_.cancel();
    close_timer_.cancel();
    on_request_ = nullptr;
    held_.clear();
    held_bytes_ = 0;
    // A binding still waits for the keychain: the slot is given up once it has answered.
    if (binding_) return;
    if (auto done = std::exchange(on_done_, nullptr)) done();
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
  Phase phase_ = Phase::ReadingRequest;
  std::optional<ConnectionCore> core_;  // from the upgrade on
  std::deque<ConnectionCore::Reply> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::uint64_t write_id_ = 0;
  bool reading_ = false;    // a read is pending
  bool trim_owed_ = false;  // a large message's trim was put off
  bool binding_ = false;    // a hello waits for the keychain
  // Messages read while a hello binds, handled once it has answered.
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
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
