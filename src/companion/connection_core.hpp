#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "companion/manager.hpp"
#include "companion/protocol.hpp"

namespace velotra_desktop_lib::companion {

// The protocol of one upgraded connection, without its socket: it takes each text message of
// the extension and answers what to write and whether to read on. The connection keeps the
// handshake, the queue of writes and the timers.
class ConnectionCore {
 public:
  enum class Action {
    Send,    // write the reply, if any, and read on
    Refuse,  // the message is refused: write the error and read on
    End,     // write the reply and end the connection
    // A hello waits for the keychain: run `binding()` off the listener's thread, then hand
    // what it returned to `bound`; the messages after the hello wait for it.
    Bind,
  };
  struct Reply {
    std::string text;
    // A session the extension must learn of: a connection that cannot write it cannot go on.
    bool end_on_failure = false;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  struct Outcome {
    std::optional<Reply> reply;
    Action action = Action::Send;
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  // `origin_id` is the extension ID the upgrade request's Origin named.
  ConnectionCore(CompanionManager manager, AppHandle app, std::string origin_id);

  Outcome on_text(std::string_view text);
  // The keychain side of the hello that asked to bind: none, or the text it is refused with.
  [[nodiscard]] std::function<std::optional<std::string>()> binding() const;
  // Ends that hello with what its binding returned.
  Outcome bound(const std::optional<std::string>& refused);
  // Once authenticated, the session (or its end) when the extension has not yet learnt of it;
  // asked after each message and at each read interval.
  std::optional<Reply> announce();
  // The connection is over for the state and the page.
  void on_closed();
  [[nodiscard]] bool authenticated() const { return authenticated_; }

 private:
  std::optional<std::string> authentication_failure(const CompanionClientEnvelope& envelope);
  Outcome hello(const CompanionClientEnvelope& envelope);
  Outcome semantic_event(const CompanionClientEnvelope& envelope, capture_protocol::CompanionSemanticEvent event);
  Outcome refuse(std::string_view code, std::string_view message, std::string reject_text);
  Outcome refuse(std::string_view code, std::string_view message);

  CompanionManager manager_;
  AppHandle app_;
  const std::string origin_id_;
  std::string binding_token_;  // the install token of the hello that waits for the keychain
  bool authenticated_ = false;
  // The session token the extension last learnt of, and the last sequence accepted in it.
  std::optional<std::string> announced_;
  std::uint64_t last_sequence_ = 0;
};

}  // namespace velotra_desktop_lib::companion
