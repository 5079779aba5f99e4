#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "capture_protocol/companion.hpp"
#include "json/reader.hpp"

namespace velotra_desktop_lib::companion {

inline constexpr std::uint16_t kProtocolVersion = 1;

struct HelloMessage {
  friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
};
struct PingMessage {
  friend bool operator==(const PingMessage&, const PingMessage&) = default;
};
struct SemanticEventMessage {
  capture_protocol::CompanionSemanticEvent event;
  friend bool operator==(const SemanticEventMessage&, const SemanticEventMessage&) = default;
};
// In the order of the wire's variants: "hello", "semantic-event", "ping".
using CompanionClientMessage = std::variant<HelloMessage, SemanticEventMessage, PingMessage>;

struct CompanionClientEnvelope {
  std::uint16_t protocol_version = 0;
  std::string extension_id;
  std::string install_token;
  std::optional<std::string> session_token;
  std::uint64_t sequence = 0;
  CompanionClientMessage message;
  friend bool operator==(const CompanionClientEnvelope&, const CompanionClientEnvelope&) = default;
};

// One text message of the extension, read strictly; the error's display() is what the
// extension is told.
base::Result<CompanionClientEnvelope, json::Error> read_client_envelope(std::string_view text);

// A server message: string keys with integer or text values, written compactly in ascending
// byte order of the keys.
using ServerMessage = std::map<std::string, std::variant<std::uint64_t, std::string>, std::less<>>;
std::string write_server_message(const ServerMessage& message);

struct ActiveCompanionSession {
  std::string session_id;
  std::string session_token;
  friend bool operator==(const ActiveCompanionSession&, const ActiveCompanionSession&) = default;
};

ServerMessage error_message(std::string_view code, std::string_view message);
// "session" or "paired"; the session's fields only while one exists.
ServerMessage session_message(std::string_view type, const std::optional<ActiveCompanionSession>& session);
ServerMessage ack_message(std::uint64_t accepted_sequence);

// Equal texts, compared without an early exit so that the time taken does not tell how much
// of a guessed token was right.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace velotra_desktop_lib::companion
