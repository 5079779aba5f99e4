/*
 * Runs one companion connection's protocol. Each text message is parsed into an envelope,
 * authenticated against the shared pairing state, then handled as a hello, a ping or a semantic
 * event, giving a reply and an Action for the caller. A hello does not bind here: on_text returns
 * Action::Bind, the caller runs the closure from binding(), and passes its answer to bound(),
 * which rechecks the pairing under the shared lock, marks the companion connected and sends
 * "paired". Afterwards announce() reports session changes, semantic_event() checks and forwards
 * events in sequence order, and on_closed() marks the connection gone.
 */
#include "companion/connection_core.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "companion/server.hpp"
#include "web_url/url.hpp"

namespace velotra_desktop_lib::companion {

namespace {

using Action = ConnectionCore::Action;
using Outcome = ConnectionCore::Outcome;
using Reply = ConnectionCore::Reply;

// Error replies carry false as the reply's second field, as acks do, while session and paired
// replies carry true.
Reply error_reply(std::string_view code, std::string_view message) {
  return {write_server_message(error_message(code, message)), false};
}

// Width and height must be finite and positive; the pixel ratio must lie in (0, 8], and a NaN
// ratio fails both comparisons.
bool viewport_valid(const capture_protocol::CompanionViewport& v) {
  return std::isfinite(v.width) && v.width > 0 && std::isfinite(v.height) && v.height > 0 && v.device_pixel_ratio > 0 &&
         v.device_pixel_ratio <= 8.0;
}

// Every size must be positive, and the inner size may exceed the outer one by at most 2.0 in each
// direction; for example, an outer width of 800 allows an inner width up to 802.
bool window_valid(const capture_protocol::CompanionWindowGeometry& w) {
  constexpr double kTolerance = 2.0;
  return w.outer_width > 0 && w.outer_height > 0 && w.inner_width > 0 && w.inner_height > 0 &&
         w.inner_width <= w.outer_width + kTolerance && w.inner_height <= w.outer_height + kTolerance;
}

}  // namespace

ConnectionCore::ConnectionCore(CompanionManager manager, AppHandle app, std::string origin_id)
    : manager_(std::move(manager)), app_(std::move(app)), origin_id_(std::move(origin_id)) {}

ConnectionCore::Outcome ConnectionCore::on_text(std::string_view text) {
  auto envelope = read_client_envelope(text);
  // An unreadable payload is recorded as a rejection and refused with Action::Refuse, while an
  // authentication failure below ends the connection.
  if (!envelope) {
    manager_.reject(app_, "잘못된 companion payload");
    return {error_reply("invalid_payload", envelope.error().display()), Action::Refuse};
  }
  if (auto failure = authentication_failure(*envelope)) {
    manager_.reject(app_, *failure);
    return {error_reply("authentication_failed", *failure), Action::End};
  }
  return std::visit(
      [&](auto& message) -> Outcome {
        using M = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<M, HelloMessage>) {
          return hello(*envelope);
        } else if constexpr (std::is_same_v<M, PingMessage>) {
          // A ping before authentication gets an error but, unlike an early event, is not reported
          // as a rejection; an authenticated ping gets no reply.
          if (!authenticated_) return {error_reply("not_authenticated", "hello가 필요합니다."), Action::Refuse};
          return {};
        } else {
          return semantic_event(*envelope, std::move(message.event));
        }
      },
      envelope->message);
}

std::optional<Reply> ConnectionCore::announce() {
  // Sends "session" only when the active session's token differs from the one last told. For
  // example, a session ending turns the token from a value to none, which is announced once. Each
  // announcement restarts the count at 0, so the next event must carry sequence 1.
  if (!authenticated_) return std::nullopt;
  const auto session = manager_.shared()->state.lock()->active_session;
  std::optional<std::string> token;
  if (session) token = session->session_token;
  if (token == announced_) return std::nullopt;
  announced_ = std::move(token);
  last_sequence_ = 0;
  return Reply{write_server_message(session_message("session", session)), true};
}

void ConnectionCore::on_closed() {
  manager_.shared()->state.lock()->connected = false;
  manager_.emit(app_);
}

// Checks run in this order under the state lock: protocol version, extension id against this
// connection's origin, install token, then any extension id already registered in the pairing.
std::optional<std::string> ConnectionCore::authentication_failure(const CompanionClientEnvelope& envelope) {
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

ConnectionCore::Outcome ConnectionCore::hello(const CompanionClientEnvelope& envelope) {
  // A hello must carry sequence 0 and no session token; otherwise the connection ends.
  if (envelope.sequence != 0 || envelope.session_token) {
    manager_.reject(app_, "잘못된 companion hello");
    return {error_reply("invalid_hello", "hello sequence는 0이어야 합니다."), Action::End};
  }
  // The token is kept for binding() and bound(); no shared state changes until the caller binds.
  binding_token_ = envelope.install_token;
  return {std::nullopt, Action::Bind};
}

std::function<std::optional<std::string>()> ConnectionCore::binding() const {
  // Captures copies of the manager, origin and token, so the closure holds no reference to this
  // core.
  return [manager = manager_, origin = origin_id_, token = binding_token_] {
    return manager.bind_on_hello(origin, token);
  };
}

ConnectionCore::Outcome ConnectionCore::bound(const std::optional<std::string>& refused) {
  // `refused` holds the binding's failure text; none means the binding itself succeeded.
  std::optional<std::string> failure = refused;
  std::optional<ActiveCompanionSession> session;
  if (!failure) {
    // Connected only now, on the connection's own thread: a connection that ended while the
    // keychain answered stays disconnected, and a reset since then refuses the hello.
    auto state = manager_.shared()->state.lock();
    if (auto refusal = hello_refusal(state->pairing, binding_token_, origin_id_, false)) {
      failure = std::string(*refusal);
    } else {
      state->connected = true;
      session = state->active_session;
    }
  }
  if (failure) {
    manager_.reject(app_, *failure);
    return {error_reply("authentication_failed", *failure), Action::End};
  }
  // The paired message carries the active session, or none, taken under the same lock that marked
  // the companion connected.
  Reply paired{write_server_message(session_message("paired", session)), true};
  std::optional<std::string> token;
  if (session) token = session->session_token;
  // A session the extension learns of here starts its count again, like any announced one.
  if (token != announced_) last_sequence_ = 0;
  announced_ = std::move(token);
  authenticated_ = true;
  manager_.emit(app_);
  return {std::move(paired), Action::Send};
}

ConnectionCore::Outcome ConnectionCore::refuse(std::string_view code, std::string_view message,
                                               std::string reject_text) {
  manager_.reject(app_, std::move(reject_text));
  return {error_reply(code, message), Action::Refuse};
}

// The two-argument form reports the client-facing message itself as the rejection text.
ConnectionCore::Outcome ConnectionCore::refuse(std::string_view code, std::string_view message) {
  return refuse(code, message, std::string(message));
}

ConnectionCore::Outcome ConnectionCore::semantic_event(const CompanionClientEnvelope& envelope,
                                                       capture_protocol::CompanionSemanticEvent event) {
  if (!authenticated_) {
    manager_.reject(app_, "인증 전 companion event");
    return {error_reply("not_authenticated", "hello가 필요합니다."), Action::End};
  }
  // The session is copied out under a lock that is released at the end of this statement; later
  // checks use that copy.
  const auto session = manager_.shared()->state.lock()->active_session;
  if (!session) return refuse("no_active_session", "활성 Desktop 녹화가 없습니다.", "활성 세션 없는 companion event");
  if (!envelope.session_token || !tokens_equal(*envelope.session_token, session->session_token)) {
    return refuse("invalid_session", "session token이 일치하지 않습니다.");
  }
  // The sequence must be exactly one more than the last accepted one; the UINT64_MAX test keeps
  // last + 1 from wrapping to 0.
  if (last_sequence_ == UINT64_MAX || envelope.sequence != last_sequence_ + 1) {
    return refuse("invalid_sequence", "sequence가 연속적이지 않습니다.");
  }
  // Event ids must be 1 to 128 bytes long.
  if (event.event_id.empty() || event.event_id.size() > 128) {
    return refuse("invalid_event", "event ID 길이가 잘못되었습니다.");
  }
  if (!viewport_valid(event.viewport)) return refuse("invalid_event", "viewport가 유효하지 않습니다.");
  // A URL is optional, but one that is given must parse and use the http or https scheme.
  if (event.url) {
    auto url = web_url::parse_url(*event.url);
    if (!url) return refuse("invalid_event", "URL이 유효하지 않습니다.");
    if (url->scheme != "http" && url->scheme != "https") return refuse("invalid_event", "http/https URL만 허용됩니다.");
  }
  if (!window_valid(event.window_geometry)) {
    return refuse("invalid_event", "Chrome window geometry가 유효하지 않습니다.");
  }
  // A refusal from the app reaches the client with the app's own code and message.
  if (auto submitted = app_->submit_companion(std::move(event)); !submitted) {
    return refuse(submitted.error().code, submitted.error().message);
  }
  {
    // An event is counted only after the app took it, and a success also clears the last recorded
    // error.
    auto state = manager_.shared()->state.lock();
    state->accepted_events += 1;
    state->last_error.reset();
  }
  manager_.emit(app_);
  // Advanced only on success, so a refused event leaves the count unchanged and the same sequence
  // number may be sent again.
  last_sequence_ = envelope.sequence;
  return {Reply{write_server_message(ack_message(envelope.sequence)), false}, Action::Send};
}

}  // namespace velotra_desktop_lib::companion
