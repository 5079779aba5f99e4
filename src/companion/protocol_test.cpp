/*
 * Exercises read_client_envelope and the server-side writers through their public functions only.
 * The reader tests build envelope text from small helpers and check three things: the start of
 * each refusal's display text, that long quotes in refusals are shortened, and that different wire
 * forms of the same message compare equal. The depth tests show that only values the reader fills
 * count towards nesting, and that a payload before its type reads as it would after it. The last
 * tests pin the compact byte-ordered output of server messages and the equal-length comparison of
 * tokens.
 */
#include "companion/protocol.hpp"

#include <gtest/gtest.h>

#include "companion/testing/companion_fixture.hpp"
#include "json/reader.hpp"

namespace velotra_desktop_lib::companion {
namespace {

using testing::event_json;

// Builds a full envelope around `message`; `extra` replaces the sequence member and may add or
// repeat members. It never adds sessionToken, so a plain envelope reads with session_token empty
// (nullopt).
std::string envelope(const std::string& message, const std::string& extra = R"("sequence":0)") {
  return R"({"protocolVersion":1,"extensionId":"ext","installToken":"tok",)" + extra + R"(,"message":)" + message + "}";
}
// Wraps an event in the type-first semantic-event form, so the payload is read directly rather
// than buffered.
std::string event_message(const std::string& event) {
  return R"({"type":"semantic-event","payload":{"event":)" + event + "}}";
}

// Folds success and failure into one string so a case can be compared with a single expectation;
// "accepted" stands for success.
std::string read_error(const std::string& text) {
  auto read = read_client_envelope(text);
  if (read) return "accepted";
  return read.error().display();
}

// A case passes when the display text starts with its expected prefix; an empty prefix always
// matches, so those cases only check that a refusal carries a position.
TEST(CompanionReader, RefusalsNameTheKeyVariantOrStruct) {
  struct Case {
    std::string text;
    std::string error;  // the display text starts with it
  };
  const std::string hello = R"({"type":"hello"})";
  // The cases run from the message object (unit payloads, duplicates, missing keys) through the
  // array and scalar message forms and the envelope's own fields to the event record and its
  // geometry records. Each is one refusal with its first words fixed.
  const Case cases[] = {
      {envelope(R"({"type":"hello","payload":{}})"),
       "invalid type: map, expected unit variant CompanionClientMessage::Hello"},
      {envelope(R"({"type":"ping","payload":1})"),
       "invalid type: integer `1`, expected unit variant CompanionClientMessage::Ping"},
      {envelope(R"({"type":"semantic-event"})"), "missing field `payload`"},
      {envelope(R"({"type":"semantic-event","payload":null})"),
       "invalid type: null, expected struct variant CompanionClientMessage::SemanticEvent"},
      {envelope(R"({"type":"semantic-event","payload":[1]})"),
       "invalid type: sequence, expected struct variant CompanionClientMessage::SemanticEvent"},
      {envelope(R"({"type":"semantic-event","payload":{"other":1}})"), "missing field `event`"},
      {envelope(R"({"type":"Hello"})"), "unknown variant `Hello`, expected one of `hello`, `semantic-event`, `ping`"},
      {envelope(R"({"payload":null})"), "missing field `type`"},
      {envelope(R"({"type":"hello","type":"hello"})"), "duplicate field `type`"},
      {envelope(R"({"type":"ping","payload":null,"payload":null})"), "duplicate field `payload`"},
      {envelope(R"(["hello"])"), "invalid length 1, expected adjacently tagged enum CompanionClientMessage"},
      {envelope(R"([{"hello":null},null])"), "invalid type: map, expected variant identifier"},
      {envelope(R"(7)"), "invalid type: integer `7`, expected adjacently tagged enum CompanionClientMessage"},
      {envelope(hello, R"("sequence":0,"extra":1)"),
       "unknown field `extra`, expected one of `protocolVersion`, `extensionId`, `installToken`, `sessionToken`, "
       "`sequence`, `message`"},
      {envelope(hello, R"("sequence":0,"sequence":0)"), "duplicate field `sequence`"},
      {R"({"protocolVersion":1,"extensionId":"ext","installToken":"tok","message":{"type":"hello"}})",
       "missing field `sequence`"},
      {R"({"protocolVersion":70000,"extensionId":"e","installToken":"t","sequence":0,"message":{"type":"hello"}})",
       "invalid value"},
      {R"({"protocolVersion":-1,"extensionId":"e","installToken":"t","sequence":0,"message":{"type":"hello"}})",
       "invalid value"},
      {R"({"protocolVersion":1.0,"extensionId":"e","installToken":"t","sequence":0,"message":{"type":"hello"}})",
       "invalid type"},
      {envelope(hello, R"("sequence":3.0)"), "invalid type"},
      {envelope(hello, R"("sequence":"3")"), "invalid type: string \"3\""},
      {envelope(hello, R"("sequence":0,"sessionToken":5)"), "invalid type: integer `5`, expected a string"},
      {R"([1,"e","t",null,0])", "invalid length 5, expected struct CompanionClientEnvelope with 6 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct CompanionClientEnvelope"},
      {envelope(hello) + " x", ""},  // the reader's own words for trailing text
      {envelope(event_message(event_json({{"eventId", "<absent>"}}))), "missing field `eventId`"},
      {envelope(event_message(event_json({{"eventType", R"("Click")"}}))),
       "unknown variant `Click`, expected one of `click`, `input`, `scroll`, `navigation`, `viewport`"},
      {envelope(event_message(event_json({{"eventType", R"({"click":{}})"}}))),
       "invalid type: map, expected unit variant"},
      {envelope(event_message(event_json({{"tabId", "-1"}}))), "invalid value"},
      {envelope(event_message(event_json({{"windowId", "-1"}}))), "invalid value"},
      {envelope(event_message(event_json({{"viewport", R"({"width":1,"height":1,"devicePixelRatio":1,"z":0})"}}))),
       "unknown field `z`, expected one of `width`, `height`, `devicePixelRatio`"},
      {envelope(event_message(event_json({{"targetRect", R"({"x":1,"y":1,"width":1,"height":1,"X":0})"}}))),
       "unknown field `X`, expected one of `x`, `y`, `width`, `height`"},
      {envelope(event_message(event_json({{"clientPoint", R"([1])"}}))),
       "invalid length 1, expected struct CompanionPoint with 2 elements"},
      {envelope(event_message(event_json({{"windowGeometry", R"("w")"}}))),
       "invalid type: string \"w\", expected struct CompanionWindowGeometry"},
      {envelope(event_message(event_json({{"viewport", R"({"width":"1","height":1,"devicePixelRatio":1})"}}))),
       "invalid type: string \"1\""},
      {envelope(event_message(event_json({{"sensitive", "1"}}))), "invalid type: integer `1`"},
      {envelope(event_message(R"(["e"])")),
       "invalid length 1, expected struct CompanionSemanticEvent with 15 elements"},
      {envelope(event_message(event_json() + ",\"extra\"")), ""},
  };
  // Every refusal, whatever its source, must end with a line and column; the two finds check both
  // words separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = read_error(c.text);
    ASSERT_NE(error, "accepted");
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_NE(error.find(" at line "), std::string::npos);
    EXPECT_NE(error.find(" column "), std::string::npos);
  }
}

// Each quote is a 500,000-byte value that must be cut to its first 64 bytes and an ellipsis, while
// the words after the quote stay whole.
TEST(CompanionReader, RefusalsQuoteOnlyTheStartOfWhatTheyRefuse) {
  struct Case {
    std::string text;
    std::string starts;  // the display text starts with it, then the quote's cut
    std::string after;   // and goes on with the reader's own words
  };
  // Large enough that an uncut quote would exceed the 700-byte bound below by far.
  const std::string big(500'000, 'a');
  const std::string hello = R"({"type":"hello"})";
  // In the escape case, the `\n` would span bytes 63 to 65, past the 64-byte limit, so the cut
  // falls at 63. In the multi-byte case the universal character name is three UTF-8 bytes starting
  // at byte 63; the cut backs up off its continuation byte at 64 to 63.
  const Case cases[] = {
      {envelope(R"({"type":")" + big + "\"}"), "unknown variant `" + big.substr(0, 64) + "\u2026`",
       "`, expected one of `hello`, `semantic-event`, `ping` at line 1 column "},
      {envelope(hello, "\"" + big + "\":0"), "unknown field `" + big.substr(0, 64) + "\u2026`",
       "`, expected one of `protocolVersion`, `extensionId`, `installToken`, `sessionToken`, `sequence`, `message` "
       "at "},
      {envelope(hello, R"("sequence":")" + big + "\""), "invalid type: string \"" + big.substr(0, 64) + "\u2026\"",
       "\", expected u64 at line 1 column "},
      // Escapes and multi-byte characters are not cut through.
      {envelope(hello, R"("sequence":")" + std::string(63, 'a') + "\\n" + big + "\""),
       "invalid type: string \"" + std::string(63, 'a') + "\u2026\"", "\", expected u64"},
      {envelope(R"({"type":")" + std::string(63, 'a') + "\uD55C" + big + "\"}"),
       "unknown variant `" + std::string(63, 'a') + "\u2026`", "`, expected one of"},
      {envelope(event_message(event_json({{"eventType", "\"" + big + "\""}}))),
       "unknown variant `" + big.substr(0, 64) + "\u2026`", "`, expected one of `click`, `input`"},
      // The JSON reader's own words for a string that never ends quote it too.
      {R"({"protocolVersion":")" + big, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts.substr(0, 40));
    const std::string error = read_error(c.text);
    ASSERT_NE(error, "accepted");
    // Bounds the whole display text, position included: a quote of at most 64 bytes plus ellipsis,
    // or a description capped near 512 bytes.
    EXPECT_LT(error.size(), 700u) << error.substr(0, 200);
    EXPECT_EQ(error.substr(0, c.starts.size()), c.starts);
    if (!c.after.empty()) {
      // `starts` ends with the quote's closing character, which also begins `after`, so the search
      // starts one byte before the end of `starts`.
      EXPECT_NE(error.find(c.after, c.starts.size() - 1), std::string::npos) << error;
    }
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

// Every text in `forms` must read to the same envelope as the canonical type-first object, so
// fields the reader ignores, key order and wire shape must not change the result.
TEST(CompanionReader, FormsThatReadAlike) {
  const std::string event = event_json();
  // sequence 4 and sessionToken "s" are repeated in every form so that only the message's shape
  // differs.
  const auto expected = read_client_envelope(envelope(event_message(event), R"("sequence":4,"sessionToken":"s")"));
  ASSERT_TRUE(expected.has_value()) << expected.error().display();
  // Spot-checks a few decoded fields so that the comparison below is not between two equally wrong
  // reads.
  const auto& e = std::get<SemanticEventMessage>(expected->message).event;
  EXPECT_EQ(e.event_type, capture_protocol::CompanionSemanticEventType::Click);
  EXPECT_EQ(e.label, "주문");
  EXPECT_EQ(e.viewport.width, 800.0);
  EXPECT_FALSE(e.accessible_name);
  EXPECT_EQ(expected->session_token, "s");

  // The event's fields in record order as a 15-element array; null in the accessibleName slot
  // reads as an empty optional, matching the object form.
  const std::string event_array =
      R"(["e1","click",1700000000000,"https://example.test/orders","a#orders","주문",null,"link",)"
      R"([20,20,80,20],[40,30],[800,520,1],[100,100,800,600,800,520],false,3,9])";
  // In order, the forms are: payload before type (buffered), unknown keys in message and payload,
  // type in its one-key object form, the two-element array message, a six-element array envelope,
  // and surrounding JSON whitespace. The last form shows the buffered payload taking {} as the
  // event type's unit.
  const std::string forms[] = {
      envelope(R"({"payload":{"event":)" + event + R"(},"type":"semantic-event"})",
               R"("sequence":4,"sessionToken":"s")"),
      envelope(R"({"x":{"deep":[1]},"type":"semantic-event","payload":{"event":)" + event + R"(,"more":2}})",
               R"("sequence":4,"sessionToken":"s")"),
      envelope(R"({"type":{"semantic-event":null},"payload":{"event":)" + event + "}}",
               R"("sequence":4,"sessionToken":"s")"),
      envelope(R"(["semantic-event",{"event":)" + event_array + "}]", R"("sequence":4,"sessionToken":"s")"),
      R"([1,"ext","tok","s",4,{"type":"semantic-event","payload":{"event":)" + event + "}}]",
      " \t\r\n" + envelope(event_message(event), R"("sequence":4,"sessionToken":"s")") + "\n ",
      // {} in place of null for the event type only when the payload is read after its type.
      envelope(
          R"({"payload":{"event":)" + event_json({{"eventType", R"({"click":{}})"}}) + R"(},"type":"semantic-event"})",
          R"("sequence":4,"sessionToken":"s")"),
  };
  for (const auto& text : forms) {
    SCOPED_TRACE(text);
    auto read = read_client_envelope(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(*read, *expected);
  }

  // Hello reads from a missing payload, a null payload or the array form alike. A null
  // sessionToken reads as nullopt, while an empty string stays an empty string.
  struct Unit {
    std::string text;
    std::optional<std::string> session_token;
  };
  const Unit units[] = {
      {envelope(R"({"type":"hello"})"), std::nullopt},
      {envelope(R"({"type":"hello","payload":null})", R"("sequence":0,"sessionToken":null)"), std::nullopt},
      {envelope(R"(["hello",null])", R"("sequence":0,"sessionToken":"")"), ""},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.text);
    auto read = read_client_envelope(u.text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(std::holds_alternative<HelloMessage>(read->message));
    EXPECT_EQ(read->session_token, u.session_token);
  }
  // A version other than kProtocolVersion is still read; only values outside uint16 (70000, -1) or
  // non-integers are refused by the reader.
  auto version2 = read_client_envelope(
      R"({"protocolVersion":2,"extensionId":"e","installToken":"t","sequence":0,"message":{"type":"ping"}})");
  ASSERT_TRUE(version2.has_value());
  EXPECT_EQ(version2->protocol_version, 2);
}

// Only what is read counts towards the 127 levels, and no record the reader fills goes deeper
// than five; a skipped value may nest as deep as the message's size allows.
TEST(CompanionReader, SkippedValuesMayNestAnyDepth) {
  // Puts `depth` nested arrays under an unknown message key, which the reader skips; 2000 levels
  // exceed the 127 that read values may use.
  auto skipped = [](std::size_t depth) {
    return envelope(R"({"type":"ping","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  };
  EXPECT_EQ(read_error(skipped(125)), "accepted");
  EXPECT_EQ(read_error(skipped(2000)), "accepted");
  // A deep value where a record is read fails on its type at the first level.
  EXPECT_EQ(
      read_error(envelope(R"({"type":"ping"})", R"("sequence":)" + std::string(300, '[') + std::string(300, ']'))),
      "invalid type: sequence, expected u64 at line 1 column 74");
}

// A payload before its type is kept until the type is known and then read as after it: what
// of it is skipped counts towards no limit, and a deep value where one is read fails on its
// type. Either order gives the same envelope or the same description.
TEST(CompanionReader, BothKeyOrdersReadAlikeAtAnyDepth) {
  // Gives a value `depth` arrays deep with nothing inside.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string event = event_json();
  struct Case {
    std::string name;
    std::string type;
    std::string payload;
    std::string result;  // "accepted", or the start of the description
  };
  // Each case is read with the payload after and before its type. Depths of 126 or 300 sit where a
  // value is read, and 2000 where it is skipped.
  const Case cases[] = {
      {"skipped beside the event", "semantic-event", R"({"event":)" + event + R"(,"x":)" + nested(2000) + "}",
       "accepted"},
      {"skipped without the event", "semantic-event", R"({"x":)" + nested(300) + "}", "missing field `event`"},
      {"read as the event ID", "semantic-event", R"({"event":)" + event_json({{"eventId", nested(300)}}) + "}",
       "invalid type: sequence, expected a string"},
      {"read as a hello's payload", "hello", nested(126),
       "invalid type: sequence, expected unit variant CompanionClientMessage::Hello"},
      {"before an unknown type", "nope", nested(126), "unknown variant `nope`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixes the envelope's other members so that the two reads differ only in key order.
    const auto read = [&](const std::string& message) {
      return read_client_envelope(envelope(message, R"("sequence":4,"sessionToken":"s")"));
    };
    const auto type_first = read(R"({"type":")" + c.type + R"(","payload":)" + c.payload + "}");
    const auto payload_first = read(R"({"payload":)" + c.payload + R"(,"type":")" + c.type + "\"}");
    // Both orders must meet the expected outcome: "accepted" for a success, otherwise the start of
    // the message without its position.
    for (const auto* r : {&type_first, &payload_first}) {
      if (r->has_value()) {
        EXPECT_EQ(c.result, "accepted");
      } else {
        EXPECT_TRUE(r->error().message.starts_with(c.result)) << r->error().display();
      }
    }
    // When both orders fail, their messages must match too. Positions are excluded, since the
    // reported location may differ with key order.
    if (type_first && payload_first) {
      EXPECT_EQ(*type_first, *payload_first);
    } else if (!type_first && !payload_first) {
      EXPECT_EQ(type_first.error().message, payload_first.error().message);
    }
  }
}

TEST(CompanionServerMessages, CompactWithKeysInByteOrder) {
  ActiveCompanionSession session{"id-1", "tok"};
  const std::pair<ServerMessage, std::string> cases[] = {
      {error_message("invalid_payload", "잘못된 \"x\"\n\\"),
       R"({"code":"invalid_payload","message":"잘못된 \"x\"\n\\","protocolVersion":1,"type":"error"})"},
      {session_message("session", std::nullopt), R"({"protocolVersion":1,"type":"session"})"},
      {session_message("paired", session),
       R"({"protocolVersion":1,"sessionId":"id-1","sessionToken":"tok","type":"paired"})"},
      {ack_message(18446744073709551615u),
       R"({"acceptedSequence":18446744073709551615,"protocolVersion":1,"type":"ack"})"},
      {error_message("c", std::string("\x01\x1f", 2)),
       R"({"code":"c","message":"\u0001\u001f","protocolVersion":1,"type":"error"})"},
  };
  for (const auto& [message, bytes] : cases) EXPECT_EQ(write_server_message(message), bytes);
}

// A differing first or last byte, an extra byte, a missing byte and an empty string must each
// compare unequal to a 64-byte token. Only two empty texts, or identical ones, compare equal.
TEST(CompanionTokens, EqualOnlyWhenEveryByteIs) {
  const std::string token(64, 'a');
  struct Case {
    std::string other;
    bool equal;
  };
  const Case cases[] = {
      {token, true},        {std::string(63, 'a') + "b", false}, {"b" + std::string(63, 'a'), false},
      {token + "a", false}, {std::string(63, 'a'), false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_equal(c.other, token), c.equal) << c.other;
  EXPECT_TRUE(tokens_equal("", ""));
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
