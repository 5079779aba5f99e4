/*
 * Drives ConnectionCore through scripted conversations on a manager that has no listener. Each
 * step may change the manager, then sends a message and checks the outcome's action and exact
 * reply text, then checks what announce() returns. At the end it compares the manager's
 * rejected-event count and connected flag. Install and session tokens are random, so expected
 * texts carry markers that are swapped for the manager's current tokens just before use. The later
 * tests build their own managers over a memory keychain whose reads can be made to fail, to check
 * when a hello may store its pairing.
 */
#include "companion/connection_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "companion/testing/raw_websocket.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/secrets.hpp"

namespace velotra_desktop_lib::companion {
namespace {

using Action = ConnectionCore::Action;
using testing::event_json;
using testing::RecordingApp;

// The same ID is both the Origin the core is built with and the extensionId the envelopes send, so
// they match unless a case passes another.
const std::string& kId = testing::kExtensionId;

// Turns actions into words so that a failed EXPECT_EQ prints a readable name; "?" only for a value
// outside the four enumerators.
std::string_view name(Action action) {
  switch (action) {
    case Action::Send: return "send";
    case Action::Refuse: return "refuse";
    case Action::End: return "end";
    case Action::Bind: return "bind";
  }
  return "?";
}

// Tokens are random: messages and replies name them by these, filled in when used.
constexpr std::string_view kInstall = "$install";
constexpr std::string_view kSession = "$session";

// Builds the JSON by plain concatenation with no escaping, so arguments must not hold quotes. The
// sessionToken field is written whenever `session` holds a value, even an empty string, which is
// how "hello with a session token" sends one. Defaults give sequence 0, the install marker and
// kId.
std::string envelope(const std::string& message, std::uint64_t sequence = 0,
                     const std::optional<std::string>& session = std::nullopt, const std::string& extension = kId,
                     const std::string& install = std::string(kInstall)) {
  std::string out = R"({"protocolVersion":1,"extensionId":")" + extension + R"(","installToken":")" + install + "\",";
  if (session) out += R"("sessionToken":")" + *session + "\",";
  return out + R"("sequence":)" + std::to_string(sequence) + R"(,"message":)" + message + "}";
}
std::string hello() { return envelope(R"({"type":"hello"})"); }
std::string ping() { return envelope(R"({"type":"ping"})"); }
// The default session is the session marker. fill() swaps it only while a session is active, so
// with no recording the literal marker text goes out and matches nothing.
std::string event(std::uint64_t sequence, const std::map<std::string, std::string>& overrides = {},
                  const std::optional<std::string>& session = std::string(kSession)) {
  return envelope(R"({"type":"semantic-event","payload":{"event":)" + event_json(overrides) + "}}", sequence, session);
}

// Replies are compared as whole strings, so the key order here (code, message, protocolVersion,
// type) must be the order the core writes them in.
std::string error(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","protocolVersion":1,"type":"error"})";
}
std::string ack(std::uint64_t sequence) {
  return R"({"acceptedSequence":)" + std::to_string(sequence) + R"(,"protocolVersion":1,"type":"ack"})";
}
// The token is always the session marker, so the expected text names whichever session is active
// when fill() runs.
std::string with_session(std::string_view type, std::string_view id) {
  return R"({"protocolVersion":1,"sessionId":")" + std::string(id) + R"(","sessionToken":")" + std::string(kSession) +
         R"(","type":")" + std::string(type) + "\"}";
}
std::string without_session(std::string_view type) {
  return R"({"protocolVersion":1,"type":")" + std::string(type) + "\"}";
}

// A core on a manager with no listener, as the connection has it once upgraded from the
// extension's Origin.
struct Conversation {
  // Members are built in declaration order, so keychain and app already exist when manager takes
  // them, and manager exists when core copies it.
  Conversation() : manager(keychain, offline()), core(manager, app, kId) {}
  static ServerOptions offline() {
    ServerOptions o;
    // With listen off, no socket is opened; the core is driven only through direct calls.
    o.listen = false;
    return o;
  }
  // Replaces every occurrence of both markers in a copy of `text` and returns it.
  std::string fill(std::string text) {
    const auto replace = [&](std::string_view name, const std::string& value) {
      // The next search starts after the inserted value. For example, "$install" at offset 0
      // becoming a 64-character token resumes at offset 64, so a value that contains a marker
      // cannot loop.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    };
    // The state lock is held for the rest of fill(), so both tokens are read from one consistent
    // state.
    auto state = manager.shared()->state.lock();
    replace(kInstall, state->pairing.install_token);
    if (state->active_session) replace(kSession, state->active_session->session_token);
    return text;
  }

  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  CompanionManager manager;
  ConnectionCore core;
};

// One step: a change outside the connection, then the extension's message (if any) with its
// reply and action, then, as the connection asks after each message and at each interval,
// the announcement.
struct Step {
  // An empty `text` sends no message and only asks announce(); a null `reply` expects no reply at
  // all.
  std::function<void(Conversation&)> change = nullptr;
  std::string text = {};
  std::optional<std::string> reply = std::nullopt;
  Action action = Action::Send;
  std::optional<std::string> announced = std::nullopt;
};
struct Case {
  std::string name;
  std::vector<Step> steps = {};
  // Expected manager totals after the last step: refused messages counted as rejected events, and
  // whether the manager still reports a connection.
  std::uint64_t rejected = 0;
  bool connected = true;
};

// The message's outcome as the connection has it: a hello's binding run in place, as the
// keychain thread runs it.
ConnectionCore::Outcome say(ConnectionCore& core, std::string_view text) {
  auto outcome = core.on_text(text);
  if (outcome.action == Action::Bind) outcome = core.bound(core.binding()());
  return outcome;
}

// The session IDs given here are the ones the expected paired and session replies name.
void recording(Conversation& c) { c.manager.begin_capture("s1"); }
void another_recording(Conversation& c) { c.manager.begin_capture("s2"); }
void recording_ends(Conversation& c) { c.manager.end_capture(); }

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Conversation talk;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = c.steps[i];
    if (step.change) step.change(talk);
    if (!step.text.empty()) {
      const auto outcome = say(talk.core, talk.fill(step.text));
      EXPECT_EQ(name(outcome.action), name(step.action));
      const auto expected = step.reply ? std::optional(talk.fill(*step.reply)) : std::nullopt;
      // For invalid_payload only the opening of the reply is fixed by the test, so only that
      // prefix is compared.
      if (expected && expected->starts_with(R"({"code":"invalid_payload")")) {
        ASSERT_TRUE(outcome.reply);
        EXPECT_TRUE(outcome.reply->text.starts_with(*expected)) << outcome.reply->text;
      } else {
        EXPECT_EQ(outcome.reply ? std::optional(outcome.reply->text) : std::nullopt, expected);
      }
      // An ended connection is not asked to announce, so that step's `announced` is not checked.
      if (outcome.action == Action::End) continue;
    }
    // announce() is asked after every step, even one with no message, as the connection asks it at
    // each read interval.
    const auto announced = talk.core.announce();
    EXPECT_EQ(announced ? std::optional(announced->text) : std::nullopt,
              step.announced ? std::optional(talk.fill(*step.announced)) : std::nullopt);
  }
  EXPECT_EQ(talk.manager.snapshot().rejected_events, c.rejected);
  EXPECT_EQ(talk.manager.snapshot().connected, c.connected);
}

TEST(CompanionConnectionCore, HelloAndTheSessionsItLearnsOf) {
  const Case cases[] = {
      {"hello in a recording, then events in order",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = ping()},
        {.text = event(1), .reply = ack(1)},
        {.text = event(2), .reply = ack(2)}}},
      {"hello before a recording; its start and end are announced once each",
       {{.text = hello(), .reply = without_session("paired")},
        {.change = recording, .announced = with_session("session", "s1")},
        {},
        {.text = event(1), .reply = ack(1)},
        {.change = recording_ends, .announced = without_session("session")},
        {.text = event(2, {}, "stale"),
         .reply = error("no_active_session", "활성 Desktop 녹화가 없습니다."),
         .action = Action::Refuse}},
       1,
       false},
      {"a second hello in the same session keeps the count",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = event(1), .reply = ack(1)},
        {.text = hello(), .reply = with_session("paired", "s1")},
        {.text = event(1),
         .reply = error("invalid_sequence", "sequence가 연속적이지 않습니다."),
         .action = Action::Refuse},
        {.text = event(2), .reply = ack(2)}},
       1},
      {"nothing is announced before hello",
       {{.change = recording,
         .text = ping(),
         .reply = error("not_authenticated", "hello가 필요합니다."),
         .action = Action::Refuse},
        {.change = recording_ends}},
       0,
       false},
  };
  for (const auto& c : cases) run(c);
}

TEST(CompanionConnectionCore, SequenceAndSessionToken) {
  const std::string refused = error("invalid_sequence", "sequence가 연속적이지 않습니다.");
  const Case cases[] = {
      {"gaps, replays and zero are refused and move nothing on",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = event(0), .reply = refused, .action = Action::Refuse},
        {.text = event(2), .reply = refused, .action = Action::Refuse},
        {.text = event(1), .reply = ack(1)},
        {.text = event(1), .reply = refused, .action = Action::Refuse},
        {.text = event(UINT64_MAX), .reply = refused, .action = Action::Refuse},
        {.text = event(2), .reply = ack(2)}},
       4},
      {"a new session starts the count again at 1",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = event(1), .reply = ack(1)},
        {.text = event(2), .reply = ack(2)},
        {.change = another_recording, .announced = with_session("session", "s2")},
        {.text = event(3), .reply = refused, .action = Action::Refuse},
        {.text = event(1), .reply = ack(1)}},
       1},
      {"a session token not the recording's, or none",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = event(1, {}, std::string(64, '0')),
         .reply = error("invalid_session", "session token이 일치하지 않습니다."),
         .action = Action::Refuse},
        {.text = event(1, {}, std::nullopt),
         .reply = error("invalid_session", "session token이 일치하지 않습니다."),
         .action = Action::Refuse},
        {.text = event(1), .reply = ack(1)}},
       2},
  };
  for (const auto& c : cases) run(c);
}

TEST(CompanionConnectionCore, AuthenticationAndHelloFailuresEnd) {
  // Builds a step whose message must end the connection with the given error.
  const auto ends = [](std::string text, std::string reply, std::function<void(Conversation&)> change = nullptr) {
    return Step{.change = std::move(change), .text = std::move(text), .reply = std::move(reply), .action = Action::End};
  };
  const auto authentication = [](std::string_view why) { return error("authentication_failed", why); };
  std::string version_2 = hello();
  // The first ":1," is the protocolVersion value, since that key leads the envelope, so
  // {"protocolVersion":1,... becomes {"protocolVersion":2,....
  version_2.replace(version_2.find(":1,"), 3, ":2,");
  // Points the stored pairing at a 32-character ID of 'c's, so a hello from kId no longer matches
  // it.
  const auto bound_elsewhere = [](Conversation& c) {
    c.manager.shared()->state.lock()->pairing.extension_id = std::string(32, 'c');
  };
  const Case cases[] = {
      {"version 2", {ends(version_2, authentication("지원하지 않는 companion protocol version입니다."))}, 1, false},
      {"another extension than the Origin's",
       {ends(envelope(R"({"type":"hello"})", 0, std::nullopt, std::string(32, 'b')),
             authentication("Origin과 extension ID가 일치하지 않습니다."))},
       1,
       false},
      {"wrong install token",
       {ends(envelope(R"({"type":"hello"})", 0, std::nullopt, kId, std::string(64, '0')),
             authentication("설치 pairing token이 일치하지 않습니다."))},
       1,
       false},
      {"paired with another extension",
       {ends(hello(), authentication("등록되지 않은 Chrome extension입니다."), bound_elsewhere)},
       1,
       false},
      {"hello with sequence 1",
       {ends(envelope(R"({"type":"hello"})", 1), error("invalid_hello", "hello sequence는 0이어야 합니다."))},
       1,
       false},
      {"hello with a session token",
       {ends(envelope(R"({"type":"hello"})", 0, ""), error("invalid_hello", "hello sequence는 0이어야 합니다."))},
       1,
       false},
      {"an event before hello",
       {ends(event(1, {}, "x"), error("not_authenticated", "hello가 필요합니다."), recording)},
       1,
       false},
      // Every message is authenticated, not only hello: a reset pairing ends the connection.
      {"a stale install token after hello",
       {{.text = hello(), .reply = without_session("paired")},
        ends(envelope(R"({"type":"ping"})", 0, std::nullopt, kId, "stale"),
             authentication("설치 pairing token이 일치하지 않습니다."))},
       1},
  };
  for (const auto& c : cases) run(c);
}

TEST(CompanionConnectionCore, BadEventsAreRefusedAndTheConnectionReadsOn) {
  // Builds an event at sequence 1 with one field overridden, expected to be refused as
  // invalid_event. Refusals do not advance the count, so every later event can still use sequence
  // 1.
  const auto invalid = [](std::map<std::string, std::string> overrides, std::string_view why) {
    return Step{.text = event(1, overrides), .reply = error("invalid_event", why), .action = Action::Refuse};
  };
  // The engine's failure reaches the extension as an error reply carrying the failure's own code
  // and text.
  const auto engine_refuses = [](Conversation& c) {
    c.app->set_engine([](capture_protocol::CompanionSemanticEvent) -> smart_capture::Fallible<void> {
      return base::fail(smart_capture::SmartCaptureFailure::invalid_state("녹화 중이 아닙니다."));
    });
  };
  // Restoring a null engine lets the same event, sequence 1, be accepted after its refusal.
  const auto engine_takes = [](Conversation& c) { c.app->set_engine(nullptr); };
  const Case cases[] = {
      {"every check, then an event at the limits",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.text = "{", .reply = R"({"code":"invalid_payload")", .action = Action::Refuse},
        invalid({{"eventId", R"("")"}}, "event ID 길이가 잘못되었습니다."),
        invalid({{"eventId", "\"" + std::string(129, 'e') + "\""}}, "event ID 길이가 잘못되었습니다."),
        invalid({{"viewport", R"({"width":0,"height":1,"devicePixelRatio":1})"}}, "viewport가 유효하지 않습니다."),
        invalid({{"viewport", R"({"width":1,"height":1,"devicePixelRatio":8.01})"}}, "viewport가 유효하지 않습니다."),
        invalid({{"url", R"("orders")"}}, "URL이 유효하지 않습니다."),
        invalid({{"url", R"("ftp://example.test/")"}}, "http/https URL만 허용됩니다."),
        invalid(
            {{"windowGeometry",
              R"({"screenX":0,"screenY":0,"outerWidth":800,"outerHeight":600,"innerWidth":802.01,"innerHeight":520})"}},
            "Chrome window geometry가 유효하지 않습니다."),
        {.text = event(
             1,
             {{"eventId", "\"" + std::string(128, 'e') + "\""},
              {"viewport", R"({"width":1280,"height":1,"devicePixelRatio":8})"},
              {"url", "null"},
              {"windowGeometry",
               R"({"screenX":0,"screenY":0,"outerWidth":800,"outerHeight":600,"innerWidth":802,"innerHeight":602})"}}),
         .reply = ack(1)}},
       8},
      {"the engine's refusal, with its own code and text",
       {{.change = recording, .text = hello(), .reply = with_session("paired", "s1")},
        {.change = engine_refuses,
         .text = event(1),
         .reply = error("invalid_state", "녹화 중이 아닙니다."),
         .action = Action::Refuse},
        {.change = engine_takes, .text = event(1), .reply = ack(1)}},
       1},
  };
  for (const auto& c : cases) run(c);
}

// Only replies that carry the session the extension must learn of (the paired reply in a
// recording, and the announcement of its end) ask for the connection to end if they cannot be
// written. Acks and refusals do not.
TEST(CompanionConnectionCore, OnlyASessionTheExtensionMustLearnOfEndsTheConnectionWhenUnwritten) {
  Conversation talk;
  talk.manager.begin_capture("s1");
  const auto paired = say(talk.core, talk.fill(hello()));
  ASSERT_TRUE(paired.reply);
  EXPECT_TRUE(paired.reply->end_on_failure);
  const auto acked = talk.core.on_text(talk.fill(event(1)));
  ASSERT_TRUE(acked.reply);
  EXPECT_FALSE(acked.reply->end_on_failure);
  const auto refused = talk.core.on_text(talk.fill(event(1)));
  ASSERT_TRUE(refused.reply);
  EXPECT_FALSE(refused.reply->end_on_failure);
  talk.manager.end_capture();
  const auto announced = talk.core.announce();
  ASSERT_TRUE(announced);
  EXPECT_TRUE(announced->end_on_failure);
}

// The hello binds kId to the pairing both in state and in the keychain record. Closing then sends
// the app exactly one companion update, and that update reports connected false.
TEST(CompanionConnectionCore, HelloConnectsAndBindsTheExtensionTheCloseDisconnects) {
  Conversation talk;
  EXPECT_FALSE(talk.manager.snapshot().paired);
  EXPECT_EQ(say(talk.core, talk.fill(hello())).action, Action::Send);
  EXPECT_TRUE(talk.core.authenticated());
  EXPECT_TRUE(talk.manager.snapshot().connected);
  EXPECT_EQ(talk.manager.shared()->state.lock()->pairing.extension_id, kId);
  EXPECT_EQ(talk.keychain->items().at(std::string(kPairingAccount)),
            R"({"installToken":")" + talk.fill(std::string(kInstall)) + R"(","extensionId":")" + kId + R"("})");
  const auto events = talk.app->events().size();
  talk.core.on_closed();
  EXPECT_FALSE(talk.manager.snapshot().connected);
  ASSERT_EQ(talk.app->events().size(), events + 1);
  EXPECT_EQ(talk.app->events().back().first, kCompanionUpdated);
  EXPECT_NE(talk.app->events().back().second.find(R"("connected":false)"), std::string::npos);
}

// A start whose keychain read failed other than for a missing item shows a stand-in code;
// an extension that pairs with it must not have it stored over what the keychain holds. The
// hello reads again: what it finds is the pairing, what it cannot read stays unknown.
TEST(CompanionConnectionCore, AHelloNeverStoresOverAPairingTheKeychainCouldNotRead) {
  // Read failures are set after this item is written, so the manager starts unable to read a
  // pairing that is in fact stored.
  const std::string stored = R"({"installToken":"kept-token","extensionId":")" + kId + R"("})";
  const std::string timed_out = platform::secret_timeout_text(std::chrono::milliseconds(3'000));
  struct Start {
    std::string name;
    std::optional<std::string> item;  // in the keychain from the start
    bool readable_at_hello;
    Action action;
    std::optional<std::string> last_error;
    bool stores;  // the hello's record replaces the item
  };
  const Start cases[] = {
      {"still unreadable", stored, false, Action::Send, timed_out, false},
      {"readable again: the stored pairing refuses the stand-in", stored, true, Action::End,
       "설치 pairing token이 일치하지 않습니다.", false},
      {"readable again and nothing stored", std::nullopt, true, Action::Send, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<platform::fake::MemorySecretStore>();
    if (c.item) {
      ASSERT_TRUE(keychain->write(kPairingAccount, *c.item).has_value());
    }
    keychain->refuse_reads(timed_out);
    auto app = std::make_shared<RecordingApp>();
    const CompanionManager manager(keychain, Conversation::offline());
    ConnectionCore core(manager, app, kId);
    // The code shown at start is a freshly made token, not the stored "kept-token", and the hello
    // sends that code.
    const std::string stand_in = manager.snapshot().pairing_code.value_or("");
    ASSERT_NE(stand_in, "kept-token");
    // Reads are allowed again only in the two readable cases, between the manager's start and the
    // hello.
    if (c.readable_at_hello) keychain->refuse_reads(std::nullopt);

    const auto outcome = say(core, envelope(R"({"type":"hello"})", 0, std::nullopt, kId, stand_in));
    EXPECT_EQ(name(outcome.action), name(c.action));
    EXPECT_EQ(manager.snapshot().last_error, c.last_error);
    const auto items = keychain->items();
    const auto item = items.find(std::string(kPairingAccount));
    if (c.stores) {
      ASSERT_NE(item, items.end());
      EXPECT_EQ(item->second, R"({"installToken":")" + stand_in + R"(","extensionId":")" + kId + R"("})");
    } else {
      // Wherever the hello must not store, the item is exactly what the keychain held at the
      // start, or still absent.
      EXPECT_EQ(item == items.end() ? std::nullopt : std::optional(item->second), c.item);
    }
  }
}

// Whether the keychain holds nothing is its answer's kind, whatever a failure's words: only
// an item read or nothing stored lets the first hello store its pairing; a locked or failing
// keychain leaves the item as it is and says why.
TEST(CompanionConnectionCore, TheKeychainsAnswerDecidesTheCodeAndWhetherTheHelloStores) {
  // A stored pairing with no extension yet: its token is shown as the code, and the first hello
  // completes it.
  const std::string unpaired = R"({"installToken":"kept-token","extensionId":null})";
  const std::string locked = "the keychain item for " + std::string(kPairingAccount) + " is locked";
  const std::string no_service = "The name org.freedesktop.secrets was not provided by any .service files";
  struct Answer {
    std::string name;
    std::optional<std::string> item;     // in the keychain throughout
    std::optional<std::string> refusal;  // every read fails with this text
    bool kept_code;                      // the code shown is the stored token, not a fresh one
    std::optional<std::string> last_error;
  };
  const Answer cases[] = {
      {"stored", unpaired, std::nullopt, true, std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
      {"locked", unpaired, locked, false, locked},
      {"failed", std::nullopt, no_service, false, no_service},
      {"failed in the words of nothing stored", unpaired, platform::missing_secret_text(kPairingAccount), false,
       platform::missing_secret_text(kPairingAccount)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<platform::fake::MemorySecretStore>();
    if (c.item) {
      ASSERT_TRUE(keychain->write(kPairingAccount, *c.item).has_value());
    }
    if (c.refusal) keychain->refuse_reads(*c.refusal);
    auto app = std::make_shared<RecordingApp>();
    const CompanionManager manager(keychain, Conversation::offline());
    const auto start = manager.snapshot();
    const std::string code = start.pairing_code.value_or("");
    EXPECT_EQ(code == "kept-token", c.kept_code) << code;
    // No case reports an error at start, even when reads fail. The keychain's answer surfaces as
    // last_error only once the hello reads again.
    EXPECT_EQ(start.last_error, std::nullopt);

    ConnectionCore core(manager, app, kId);
    // The hello always gets Send here. What differs is the last error and whether the keychain
    // item changed.
    EXPECT_EQ(name(say(core, envelope(R"({"type":"hello"})", 0, std::nullopt, kId, code)).action), "send");
    EXPECT_EQ(manager.snapshot().last_error, c.last_error);
    const auto items = keychain->items();
    const auto item = items.find(std::string(kPairingAccount));
    const auto now = item == items.end() ? std::nullopt : std::optional(item->second);
    // On a failed read the item is left as it was; otherwise it becomes this hello's token bound
    // to kId.
    if (c.last_error) {
      EXPECT_EQ(now, c.item);
    } else {
      EXPECT_EQ(now, R"({"installToken":")" + code + R"(","extensionId":")" + kId + R"("})");
    }
  }
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
