/*
 * Tests the companion manager against an in-memory keychain and a recording app: the snapshot's
 * JSON form, the start-up read of the stored pairing, capture sessions and their counters, pairing
 * resets and the batching of refusal events. Managers made from one Fixture share its keychain, so
 * a second manager stands for a restart that reads what the first stored. One test holds the
 * store's reads to show that construction returns before the first read ends. Another blocks the
 * listener's io_context with a posted handler so refusals pile up behind the one pending timer.
 */
#include "companion/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "json/writer.hpp"
#include "platform/memory_secret_store.hpp"

namespace velotra_desktop_lib::companion {
namespace {

using testing::RecordingApp;

bool is_token(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

// Only make() builds managers, and they never start a listener unless a test calls start_server,
// so emit_refusals sends each refusal's event at once.
struct Fixture {
  std::shared_ptr<platform::fake::MemorySecretStore> keychain = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  CompanionManager make() { return CompanionManager(keychain); }
};

// With omit_absent, the three optional fields drop out, while port and loopbackOnly keep their
// defaults in the output.
TEST(CompanionSnapshot, AbsentValuesLeaveTheirKeysOut) {
  CompanionSnapshot bare;
  EXPECT_EQ(json::to_compact(bare),
            R"({"port":43111,"loopbackOnly":true,"serverRunning":false,"paired":false,"connected":false,)"
            R"("recording":false,"acceptedEvents":0,"rejectedEvents":0})");
  CompanionSnapshot full;
  full.server_running = full.connected = full.recording = true;
  // The embedded quote must come out escaped as \" inside the sessionId string.
  full.session_id = "s\"1";
  full.pairing_code = "code";
  full.accepted_events = 3;
  // The largest uint64 value must be written digit for digit.
  full.rejected_events = 18446744073709551615u;
  full.last_error = "잘못된 companion payload";
  EXPECT_EQ(json::to_compact(full),
            R"({"port":43111,"loopbackOnly":true,"serverRunning":true,"paired":false,"connected":true,)"
            R"("recording":true,"sessionId":"s\"1","pairingCode":"code","acceptedEvents":3,)"
            R"("rejectedEvents":18446744073709551615,"lastError":"잘못된 companion payload"})");
}

TEST(CompanionManager, FreshInstallMakesAnUnsavedInstallToken) {
  Fixture f;
  const auto snapshot = f.make().snapshot();
  EXPECT_FALSE(snapshot.paired);
  EXPECT_FALSE(snapshot.server_running);
  ASSERT_TRUE(snapshot.pairing_code);
  EXPECT_TRUE(is_token(*snapshot.pairing_code));
  EXPECT_FALSE(snapshot.session_id);
  EXPECT_FALSE(snapshot.last_error);
  EXPECT_TRUE(f.keychain->items().empty());
  // Each start of an unpaired install makes a new code.
  EXPECT_NE(f.make().snapshot().pairing_code, snapshot.pairing_code);
}

TEST(CompanionManager, StoredRecordsAsTheKeychainHoldsThem) {
  struct Case {
    std::string stored;
    // Three outcomes: none means the record was unreadable and a fresh 64-hex token replaced it,
    // an empty string means an extension id was read, anything else is the expected pairing code.
    std::optional<std::string> code;  // none: a fresh token; "": paired
  };
  // Unknown keys are skipped and the array form is read too; a duplicate key, trailing text, a
  // wrong type or a short array makes read_stored_pairing return none.
  const Case cases[] = {
      {R"({"installToken":"any text","extensionId":null})", "any text"},
      {R"({"installToken":"t1"})", "t1"},
      {R"( {"other":[1,{}],"installToken":"t2"} )", "t2"},
      {R"(["t3",null])", "t3"},
      {R"({"installToken":"t4","extensionId":"abcdefghijklmnopabcdefghijklmnop"})", ""},
      {R"(["t5","abcdefghijklmnopabcdefghijklmnop"])", ""},
      {"not json", std::nullopt},
      {R"({"extensionId":null})", std::nullopt},
      {R"({"installToken":7})", std::nullopt},
      {R"({"installToken":"a","installToken":"b"})", std::nullopt},
      {R"({"installToken":"a"} x)", std::nullopt},
      {R"(["t6"])", std::nullopt},
      {R"({"installToken":"a","extensionId":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Fixture f;
    ASSERT_TRUE(f.keychain->write(kPairingAccount, c.stored).has_value());
    const auto snapshot = f.make().snapshot();
    if (!c.code) {
      ASSERT_TRUE(snapshot.pairing_code);
      EXPECT_TRUE(is_token(*snapshot.pairing_code));
    } else if (c.code->empty()) {
      EXPECT_TRUE(snapshot.paired);
      EXPECT_FALSE(snapshot.pairing_code);
    } else {
      EXPECT_FALSE(snapshot.paired);
      EXPECT_EQ(snapshot.pairing_code, c.code);
    }
    EXPECT_EQ(f.keychain->items().at(std::string(kPairingAccount)), c.stored);  // never rewritten at start
  }
}

TEST(CompanionManager, AnUnreadableKeychainNeverStopsStartUp) {
  Fixture f;
  f.keychain->refuse_reads("the keychain is locked");
  const auto snapshot = f.make().snapshot();
  ASSERT_TRUE(snapshot.pairing_code);
  EXPECT_TRUE(is_token(*snapshot.pairing_code));
  EXPECT_FALSE(snapshot.last_error);
}

// Start-up does not wait for the keychain: the manager is made while its read still waits,
// and whatever reads the state first (the page's snapshot, a hello) gets what the
// keychain holds, not the stand-in made for a keychain that holds nothing.
TEST(CompanionManager, TheFirstReadRunsBesideStartUpAndTheFirstLookWaitsForIt) {
  using Look = std::function<bool(const CompanionManager&, Fixture&)>;
  const std::pair<const char*, Look> looks[] = {
      {"snapshot", [](const CompanionManager& m, Fixture&) { return m.snapshot().paired; }},
      {"hello of the paired extension",
       [](const CompanionManager& m, Fixture&) { return !m.bind_on_hello(std::string(32, 'a'), "t1"); }},
  };
  for (const auto& [name, look] : looks) {
    SCOPED_TRACE(name);
    Fixture f;
    ASSERT_TRUE(
        f.keychain->write(kPairingAccount, R"({"installToken":"t1","extensionId":")" + std::string(32, 'a') + R"("})")
            .has_value());
    f.keychain->hold_reads(true);
    const CompanionManager manager = f.make();
    // Polls for up to about ten seconds until the first-read thread is blocked inside the held
    // read.
    for (int i = 0; i < 10'000 && f.keychain->waiting_reads() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(f.keychain->waiting_reads(), 1u);
    // The look runs on its own thread because it blocks until the first read answers; reads are
    // released only after it starts.
    auto looked = std::async(std::launch::async, [&, &look = look] { return look(manager, f); });
    f.keychain->hold_reads(false);
    EXPECT_TRUE(looked.get());
  }
}

// No listener runs, so reject emits at once, like fail: two events.
TEST(CompanionManager, CaptureSessionsAndTheirCounters) {
  Fixture f;
  auto manager = f.make();
  manager.reject(f.app, "first");
  manager.fail(f.app, "second");
  auto s = manager.snapshot();
  EXPECT_EQ(s.rejected_events, 1u);
  EXPECT_EQ(s.last_error, "second");
  EXPECT_EQ(f.app->events().size(), 2u);

  manager.begin_capture("session-a");
  const auto first = manager.shared()->state.lock()->active_session;
  manager.reject(f.app, "third");
  // Each begin_capture makes a fresh session token and zeroes both counters and last_error,
  // dropping the "third" refusal.
  manager.begin_capture("session-b");
  const auto second = manager.shared()->state.lock()->active_session;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->session_id, "session-b");
  EXPECT_TRUE(is_token(second->session_token));
  EXPECT_NE(first->session_token, second->session_token);
  s = manager.snapshot();
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.session_id, "session-b");
  EXPECT_EQ(s.rejected_events, 0u);
  EXPECT_FALSE(s.last_error);
  // Two events from before plus the one for "third".
  EXPECT_EQ(f.app->events().size(), 3u);  // begin_capture itself sends nothing

  manager.shared()->state.lock()->connected = true;
  manager.end_capture();
  s = manager.snapshot();
  EXPECT_FALSE(s.recording);
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.session_id);
  // end_capture clears connected even when no session is active.
  manager.shared()->state.lock()->connected = true;
  manager.end_capture();  // without a session too
  EXPECT_FALSE(manager.snapshot().connected);
}

// Refusal while recording happens before the keychain is touched, leaving the snapshot unchanged
// and emitting nothing.
TEST(CompanionManager, ResetIsRefusedWhileRecordingOrWhenTheKeychainFails) {
  Fixture f;
  ASSERT_TRUE(
      f.keychain->write(kPairingAccount, R"({"installToken":"old","extensionId":"abcdefghijklmnopabcdefghijklmnop"})"));
  auto manager = f.make();
  manager.reject(f.app, "kept");
  const auto events = f.app->events().size();
  manager.begin_capture("s");
  manager.reject(f.app, "kept");
  const auto before = manager.snapshot();

  auto refused = manager.reset_pairing(f.app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "녹화를 완료한 뒤 Chrome 확장 연결을 초기화하세요.");
  EXPECT_EQ(manager.snapshot(), before);

  manager.end_capture();
  f.keychain->refuse_writes("keychain write refused");
  // A failed keychain write returns its text unchanged and leaves the old pairing and counters as
  // they were.
  auto failed = manager.reset_pairing(f.app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "keychain write refused");
  EXPECT_TRUE(manager.snapshot().paired);
  EXPECT_EQ(manager.snapshot().rejected_events, 1u);
  // Neither failed reset emits; the one extra event is the refusal made during the recording.
  EXPECT_EQ(f.app->events().size(), events + 1);  // the second reject only
}

// A successful reset writes the new token with a null extensionId, clears connected, counters and
// last_error, and emits a snapshot equal to the one it returns.
TEST(CompanionManager, ResetMakesANewStoredCode) {
  Fixture f;
  ASSERT_TRUE(
      f.keychain->write(kPairingAccount, R"({"installToken":"old","extensionId":"abcdefghijklmnopabcdefghijklmnop"})"));
  auto manager = f.make();
  manager.shared()->state.lock()->connected = true;
  manager.reject(f.app, "x");
  auto reset = manager.reset_pairing(f.app);
  ASSERT_TRUE(reset.has_value());
  EXPECT_FALSE(reset->paired);
  EXPECT_FALSE(reset->connected);
  EXPECT_EQ(reset->rejected_events, 0u);
  EXPECT_FALSE(reset->last_error);
  ASSERT_TRUE(reset->pairing_code);
  EXPECT_TRUE(is_token(*reset->pairing_code));
  EXPECT_EQ(f.keychain->items().at(std::string(kPairingAccount)),
            R"({"installToken":")" + *reset->pairing_code + R"(","extensionId":null})");
  EXPECT_EQ(f.app->events().back().first, "companion-updated");
  EXPECT_EQ(f.app->events().back().second, json::to_compact(*reset));
  // The stored code survives a restart.
  EXPECT_EQ(f.make().snapshot().pairing_code, reset->pairing_code);
}

// A flood of refusals while the listener runs: each is counted where it is made, and the page
// gets one event with the latest counts from the listener's loop, not a snapshot per refusal.
TEST(CompanionManager, RefusalsWhileListeningAreCountedAndSentAsOneEvent) {
  Fixture f;
  // Port 0 lets the system pick a free port, read back through bound_port.
  CompanionManager manager(f.keychain, ServerOptions{.port = 0});
  manager.start_server(f.app);
  ASSERT_TRUE(f.app->wait_until([&] { return manager.bound_port().has_value() && !f.app->events().empty(); }));
  const std::size_t before = f.app->events().size();

  // The listener's loop held up, as it is while it reads a burst of messages.
  std::promise<void> release;
  std::promise<void> holding;
  // Posted onto the listener's only io thread, this handler blocks it until release; holding
  // signals that it runs.
  boost::asio::post(*manager.shared()->io, [&, held = release.get_future().share()] {
    holding.set_value();
    held.wait();
  });
  holding.get_future().wait();
  // The first reject arms the 16 ms timer; the other 999 find refusal_event_pending set and only
  // count. The timer cannot fire while the loop is blocked, so no event arrives yet.
  for (int i = 0; i < 1000; ++i) manager.reject(f.app, "refused " + std::to_string(i));
  EXPECT_EQ(f.app->events().size(), before);
  EXPECT_EQ(manager.snapshot().rejected_events, 1000u);
  release.set_value();

  ASSERT_TRUE(f.app->wait_until([&] { return f.app->events().size() > before; }));
  const auto events = f.app->events();
  // Exactly one event, whose snapshot is taken when the timer fires and so carries all 1000
  // refusals and the latest message.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().first, kCompanionUpdated);
  const auto payload = nlohmann::json::parse(events.back().second);
  EXPECT_EQ(payload.at("rejectedEvents"), 1000);
  EXPECT_EQ(payload.at("lastError"), "refused 999");

  // The next refusal after it has its own event.
  manager.reject(f.app, "later");
  ASSERT_TRUE(f.app->wait_until([&] { return f.app->events().size() > before + 1; }));
  EXPECT_EQ(nlohmann::json::parse(f.app->events().back().second).at("rejectedEvents"), 1001);
  // Joins the listener thread and drops its io_context before the fixture goes away.
  manager.stop_server();
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
