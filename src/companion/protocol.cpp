#include "companion/protocol.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::companion {

namespace {

namespace cp = capture_protocol;

constexpr std::array<std::string_view, 5> kEventTypeWords = {"click", "input", "scroll", "navigation", "viewport"};
constexpr std::array<std::string_view, 3> kMessageWords = {"hello", "semantic-event", "ping"};

// A buffered payload (one that came before its "type") also takes {} as a unit value.
constexpr json::EnumSpec kEventType{"enum CompanionSemanticEventType", kEventTypeWords, false, true, false};
constexpr json::EnumSpec kEventTypeBuffered{"enum CompanionSemanticEventType", kEventTypeWords, false, true, true};
constexpr json::EnumSpec kMessageTypeInObject{"variant identifier", kMessageWords, false, true, false};
constexpr json::EnumSpec kMessageTypeInArray{"variant identifier", kMessageWords, false, false, false};
constexpr std::string_view kMessageName = "adjacently tagged enum CompanionClientMessage";
// The envelope 1, the message 2, its payload 3, the event 4, its geometry records 5, and the
// unit of an enumerated value's object form 6.
constexpr std::size_t kReadLevels = 6;

constexpr auto kRect = json::record<cp::CompanionRect>(
    "struct CompanionRect", json::field("x", &cp::CompanionRect::x), json::field("y", &cp::CompanionRect::y),
    json::field("width", &cp::CompanionRect::width), json::field("height", &cp::CompanionRect::height));
constexpr auto kPoint = json::record<cp::CompanionPoint>(
    "struct CompanionPoint", json::field("x", &cp::CompanionPoint::x), json::field("y", &cp::CompanionPoint::y));
constexpr auto kViewport =
    json::record<cp::CompanionViewport>("struct CompanionViewport", json::field("width", &cp::CompanionViewport::width),
                                        json::field("height", &cp::CompanionViewport::height),
                                        json::field("devicePixelRatio", &cp::CompanionViewport::device_pixel_ratio));
constexpr auto kWindow = json::record<cp::CompanionWindowGeometry>(
    "struct CompanionWindowGeometry", json::field("screenX", &cp::CompanionWindowGeometry::screen_x),
    json::field("screenY", &cp::CompanionWindowGeometry::screen_y),
    json::field("outerWidth", &cp::CompanionWindowGeometry::outer_width),
    json::field("outerHeight", &cp::CompanionWindowGeometry::outer_height),
    json::field("innerWidth", &cp::CompanionWindowGeometry::inner_width),
    json::field("innerHeight", &cp::CompanionWindowGeometry::inner_height));

base::Result<cp::CompanionRect, json::Error> read_rect(const json::Value& v) { return kRect.read(v); }
base::Result<cp::CompanionPoint, json::Error> read_point(const json::Value& v) { return kPoint.read(v); }
base::Result<cp::CompanionViewport, json::Error> read_viewport(const json::Value& v) { return kViewport.read(v); }
base::Result<cp::CompanionWindowGeometry, json::Error> read_window(const json::Value& v) { return kWindow.read(v); }

template <const json::EnumSpec& Spec>
constexpr auto event_record() {
  using E = cp::CompanionSemanticEvent;
  return json::record<E>(
      "struct CompanionSemanticEvent", json::field("eventId", &E::event_id),
      json::field("eventType", &E::event_type, Spec), json::field("occurredAtMs", &E::occurred_at_ms),
      json::field("url", &E::url), json::field("selector", &E::selector), json::field("label", &E::label),
      json::field("accessibleName", &E::accessible_name), json::field("role", &E::role),
      json::field("targetRect", &E::target_rect, read_rect), json::field("clientPoint", &E::client_point, read_point),
      json::field("viewport", &E::viewport, read_viewport),
      json::field("windowGeometry", &E::window_geometry, read_window), json::field("sensitive", &E::sensitive),
      json::field("tabId", &E::tab_id), json::field("windowId", &E::window_id));
}
constexpr auto kEvent = event_record<kEventType>();
constexpr auto kEventBuffered = event_record<kEventTypeBuffered>();

using MessageResult = base::Result<CompanionClientMessage, json::Error>;

MessageResult read_event_payload(const json::Value& payload, bool buffered) {
  if (!payload.is_object()) {
    return base::fail(json::invalid_type(payload, "struct variant CompanionClientMessage::SemanticEvent"));
  }
  std::optional<json::Value> event;
  for (const json::Member& member : payload.members()) {
    if (member.key != "event") continue;
    if (event) return base::fail(member.key_value.error("duplicate field `event`"));
    event = member.value;
  }
  if (!event) return base::fail(payload.error_at_end("missing field `event`"));
  auto read = buffered ? kEventBuffered.read(*event) : kEvent.read(*event);
  if (!read) return base::fail(std::move(read.error()));
  return CompanionClientMessage(SemanticEventMessage{std::move(*read)});
}

// `variant` is an index into kMessageWords.
MessageResult read_payload(std::size_t variant, const json::Value& payload, bool buffered) {
  switch (variant) {
    case 0:
      if (!payload.is_null())
        return base::fail(json::invalid_type(payload, "unit variant CompanionClientMessage::Hello"));
      return CompanionClientMessage(HelloMessage{});
    case 1: return read_event_payload(payload, buffered);
    default:
      if (!payload.is_null())
        return base::fail(json::invalid_type(payload, "unit variant CompanionClientMessage::Ping"));
      return CompanionClientMessage(PingMessage{});
  }
}

MessageResult unit_without_payload(std::size_t variant, const json::Value& object) {
  if (variant == 0) return CompanionClientMessage(HelloMessage{});
  if (variant == 2) return CompanionClientMessage(PingMessage{});
  return base::fail(object.error_at_end("missing field `payload`"));
}

// Keys are taken as they come, so that a fault is reported where a streaming reader would
// meet it: the type as soon as it is seen, a payload seen before its type once the type is.
// A payload seen before its type waits for it and is then read as one after it: what of it
// is skipped is skipped in either order and counts towards no limit.
MessageResult read_message_object(const json::Value& object) {
  std::optional<std::size_t> variant;
  std::optional<json::Value> buffered;
  std::optional<MessageResult> read;
  bool payload_seen = false;
  for (const json::Member& member : object.members()) {
    if (member.key == "type") {
      if (variant) return base::fail(member.key_value.error("duplicate field `type`"));
      auto index = json::read_enum(member.value, kMessageTypeInObject);
      if (!index) return base::fail(std::move(index.error()));
      variant = *index;
      if (buffered) {
        read = read_payload(*variant, *buffered, true);
        if (!*read) return std::move(*read);
      }
    } else if (member.key == "payload") {
      if (payload_seen) return base::fail(member.key_value.error("duplicate field `payload`"));
      payload_seen = true;
      if (variant) {
        read = read_payload(*variant, member.value, false);
        if (!*read) return std::move(*read);
      } else {
        buffered = member.value;
      }
    }
  }
  if (!variant) return base::fail(object.error_at_end("missing field `type`"));
  if (!payload_seen) return unit_without_payload(*variant, object);
  return std::move(*read);
}

MessageResult read_message(const json::Value& value) {
  if (value.is_object()) return read_message_object(value);
  if (value.is_array()) {
    if (value.size() != 2) {
      return base::fail(value.error_at_end(fmt::format("invalid length {}, expected {}", value.size(), kMessageName)));
    }
    auto it = value.elements().begin();
    const json::Value type = *it;
    ++it;
    const json::Value payload = *it;
    auto index = json::read_enum(type, kMessageTypeInArray);
    if (!index) return base::fail(std::move(index.error()));
    return read_payload(*index, payload, false);
  }
  return base::fail(json::invalid_type(value, kMessageName));
}

constexpr auto kEnvelope = json::record<CompanionClientEnvelope>(
    "struct CompanionClientEnvelope", json::field("protocolVersion", &CompanionClientEnvelope::protocol_version),
    json::field("extensionId", &CompanionClientEnvelope::extension_id),
    json::field("installToken", &CompanionClientEnvelope::install_token),
    json::field("sessionToken", &CompanionClientEnvelope::session_token),
    json::field("sequence", &CompanionClientEnvelope::sequence),
    json::field("message", &CompanionClientEnvelope::message, read_message));

// The reader quotes what it refuses in one of these forms, between words of its own that are
// short; `ends` marks the words after the quote.
struct QuoteForm {
  std::string_view opens;
  std::string_view ends;
  char close;
  bool escaped;  // the quote is written as a JSON string
};
constexpr QuoteForm kQuoteForms[] = {
    {"unknown variant `", "`, expected", '`', false},
    {"unknown field `", "`, expected", '`', false},
    {"invalid type: string \"", "\", expected", '"', true},
    {"; last read: '", "'; expected", '\'', false},
};
constexpr std::size_t kQuotedPrefix = 64;
constexpr std::size_t kDescriptionLimit = 512;
constexpr std::string_view kCut = "\u2026";

// The longest start of `quote` within `limit` bytes that ends neither inside a UTF-8
// sequence nor inside an escape.
std::size_t cut_at(std::string_view quote, std::size_t limit, bool escaped) {
  if (quote.size() <= limit) return quote.size();
  std::size_t end = 0;
  while (end < quote.size()) {
    std::size_t next = end + 1;
    if (escaped && quote[end] == '\\') next = end + (end + 1 < quote.size() && quote[end + 1] == 'u' ? 6 : 2);
    if (next > limit) break;
    end = next;
  }
  while (end > 0 && end < quote.size() && (static_cast<unsigned char>(quote[end]) & 0xc0) == 0x80) --end;
  return end;
}

// A refusal quotes only the start of what it refuses: answering a flood of large messages
// must not cost what reading them did.
std::string shorten_quote(std::string description) {
  for (const auto& form : kQuoteForms) {
    const auto opens = description.find(form.opens);
    if (opens == std::string::npos) continue;
    const std::size_t start = opens + form.opens.size();
    std::size_t end = description.rfind(form.ends);
    if (end == std::string::npos || end < start) {
      end =
          description.size() > start && description.back() == form.close ? description.size() - 1 : description.size();
    }
    const std::string_view quote = std::string_view(description).substr(start, end - start);
    if (quote.size() > kQuotedPrefix) {
      std::string out = description.substr(0, start);
      out += quote.substr(0, cut_at(quote, kQuotedPrefix, form.escaped));
      out += kCut;
      out += std::string_view(description).substr(end);
      description = std::move(out);
    }
    break;
  }
  if (description.size() > kDescriptionLimit) {
    description.resize(cut_at(description, kDescriptionLimit, false));
    description += kCut;
  }
  return description;
}

}  // namespace

base::Result<CompanionClientEnvelope, json::Error> read_client_envelope(std::string_view text) {
  // Of the 127 levels a message may use, only those read count, and no record read nests past
  // five (an enumerated value's one-key object holds its unit at the sixth): a deeper value
  // where one is read fails on its type at its first level, so no read can reach the limit.
  // Skipped values are not counted, and what lies deeper than a read can look is not kept;
  // the parse never recurses, and the WebSocket layer's message limit bounds it.
  auto doc = json::parse(text, json::ParseOptions{.max_depth = text.size() + 1, .kept_depth = kReadLevels});
  json::Error error;
  if (doc) {
    auto read = kEnvelope.read(doc->root());
    if (read) return read;
    error = std::move(read.error());
  } else {
    error = std::move(doc.error());
  }
  error.message = shorten_quote(std::move(error.message));
  return base::fail(std::move(error));
}

std::string write_server_message(const ServerMessage& message) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  for (const auto& [key, value] : message) {
    writer.key(key);
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
      writer.u64(*number);
    } else {
      writer.string(std::get<std::string>(value));
    }
  }
  writer.end_object();
  return out;
}

ServerMessage error_message(std::string_view code, std::string_view message) {
  return {{"protocolVersion", std::uint64_t{kProtocolVersion}},
          {"type", std::string("error")},
          {"code", std::string(code)},
          {"message", std::string(message)}};
}

ServerMessage session_message(std::string_view type, const std::optional<ActiveCompanionSession>& session) {
  ServerMessage out{{"protocolVersion", std::uint64_t{kProtocolVersion}}, {"type", std::string(type)}};
  if (session) {
    out.emplace("sessionId", session->session_id);
    out.emplace("sessionToken", session->session_token);
  }
  return out;
}

ServerMessage ack_message(std::uint64_t accepted_sequence) {
  return {{"protocolVersion", std::uint64_t{kProtocolVersion}},
          {"type", std::string("ack")},
          {"acceptedSequence", accepted_sequence}};
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The lengths may show; the contents may not.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace velotra_desktop_lib::companion
