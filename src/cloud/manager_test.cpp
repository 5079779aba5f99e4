/*
 * Exercises DesktopCloudManager with an in-memory keychain, recording or hand-built openers and a
 * recording link app. The tests cover how the status is reported and lifted by a stored
 * credential, the fresh pairing state that begin_connection creates and the browser launch that a
 * burst of calls shares, and what disconnect and fail_and_emit keep or drop. They also cover the
 * rules read_credential and write_credential apply to the keychain item. Several tests hold a
 * keychain read or a browser launch on one thread. This checks that no lock is held across the
 * wait, and that a read overtaken by a disconnect is not used.
 */
#include "cloud/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/credential.hpp"
#include "cloud/testing/recording_link_app.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

// The origin that every config and expected snapshot here carries.
constexpr std::string_view kOrigin = "https://editor.test";
// A well-formed item whose apiBaseUrl equals kOrigin; error messages are later searched for
// "SECRET" to show the token text is never quoted.
constexpr std::string_view kItem = R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-SECRET","prefix":"tok"})";

// A window of 0 gives each begin_connection its own launch, as the fixture relies on; the burst
// test uses 2000 ms so that 64 overlapping calls all fall inside one launch.
CloudConfig launching_within(int milliseconds) {
  CloudConfig config{std::string(kOrigin), "vlt_p_", std::nullopt, false};
  config.browser_launch_window = std::chrono::milliseconds(milliseconds);
  return config;
}

// app is built from manager, and members are initialised in declaration order, so app must stay
// declared after manager.
struct Manager : ::testing::Test {
  ~Manager() override { app->discard_pending_tasks(); }
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  // Each begin_connection launches on its own.
  DesktopCloudManager manager{launching_within(0), secrets, opener};
  std::shared_ptr<testing::RecordingLinkApp> app = std::make_shared<testing::RecordingLinkApp>(manager);

  // ASSERT in a void helper returns only from the helper, so the calling test goes on after a
  // failed write.
  void store(std::string_view item) { ASSERT_TRUE(secrets->write(kCredentialAccount, item)); }
  // The 6 skips "state=" itself: "…/desktop/connect?state=ab12" gives "ab12", the state of the
  // latest launch.
  std::string pending_state() {
    const std::string opened = opener->calls().back();
    return opened.substr(opened.find("state=") + 6);
  }
};

// Builds a snapshot on kOrigin with the two trailing fields left empty, as every expectation here
// needs.
DesktopConnectionSnapshot expected(ConnectionStatus status, std::optional<std::string> prefix = std::nullopt,
                                   std::optional<std::string> last_error = std::nullopt) {
  return {status, std::string(kOrigin), std::move(prefix), std::move(last_error), std::nullopt, std::nullopt};
}

// A snapshot only reads; the stored item changes the answer on the next call without any event.
TEST_F(Manager, AFreshStartIsDisconnectedUntilACredentialIsFound) {
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Disconnected));
  store(kItem);
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Connected, "tok"));
  EXPECT_TRUE(app->events().empty());
}

// begin_connection ran before the item was stored, so the snapshot is WaitingForBrowser, no prefix
// was ever learnt, and the failure snapshot has none either.
TEST_F(Manager, OnlyDisconnectedIsLiftedByAStoredCredential) {
  ASSERT_TRUE(manager.begin_connection());
  store(kItem);
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::WaitingForBrowser);
  manager.fail_and_emit(app, "boom");
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Failed, std::nullopt, "boom"));
}

// The item is stored and lifted first so the prefix "tok" is known before the three launches, each
// of which keeps it.
TEST_F(Manager, BeginConnectionOpensTheSignInPageWithAFreshStateAndSendsNoEvent) {
  store(kItem);
  ASSERT_EQ(manager.snapshot().status, ConnectionStatus::Connected);
  manager.fail_and_emit(app, "earlier");
  std::set<std::string> states;
  for (int i = 0; i < 3; ++i) {
    auto snapshot = manager.begin_connection();
    ASSERT_TRUE(snapshot);
    // The prefix and the stored credential stay; the last error goes.
    EXPECT_EQ(*snapshot, expected(ConnectionStatus::WaitingForBrowser, "tok"));
    const std::string opened = opener->calls().back();
    ASSERT_TRUE(opened.starts_with("open https://editor.test/desktop/connect?state=")) << opened;
    const std::string state = pending_state();
    // 64 characters, all lowercase hex, as the next check requires.
    EXPECT_EQ(state.size(), 64U);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    states.insert(state);
  }
  // Three distinct states: no launch reused an earlier one.
  EXPECT_EQ(states.size(), 3U);
  // A launch neither writes nor removes keychain items, and adds no event to the one fail_and_emit
  // sent.
  EXPECT_EQ(secrets->items().size(), 1U);
  EXPECT_EQ(app->events().size(), 1U);  // fail_and_emit's only
}

// The status is already WaitingForBrowser when the launch fails, so the new state is set before
// the opener is called; the opener's message comes back unchanged in a retryable local_io_failed
// error.
TEST_F(Manager, ABrowserThatCannotBeStartedLeavesTheNewStatePending) {
  opener->fail_with("No such file or directory (os error 2)");
  auto refused = manager.begin_connection();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CloudError{"local_io_failed", "No such file or directory (os error 2)", true}));
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::WaitingForBrowser);
  opener->fail_with(std::nullopt);
  // The state of the failed attempt is not in any URL; a second attempt replaces it.
  ASSERT_TRUE(manager.begin_connection());
  // A pairing code of "vlt_p_" plus 40 characters with the state of the second launch is accepted
  // and moves the link to Exchanging.
  manager.accept_deep_link(app, "velotra://pair?code=vlt_p_" + std::string(40, 'c') + "&state=" + pending_state());
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
}

// An opener whose launch takes a while, as a browser's does; it lets the first launch go
// once every caller has come in.
class SlowOpener final : public platform::Opener {
 public:
  // callers is how many arrive() calls the first open_url waits for; pause is slept after that
  // wait, outside the mutex.
  SlowOpener(int callers, std::optional<std::string> failure, std::chrono::milliseconds pause)
      : callers_(callers), failure_(std::move(failure)), pause_(pause) {}
  platform::Result<void> reveal(const platform::Path&) override { return {}; }
  // Every URL passed in is recorded, so urls().size() counts launches.
  platform::Result<void> open_url(const std::string& url) override {
    std::unique_lock lock(mutex_);
    urls_.push_back(url);
    // Waits at most 30 s; with callers 0 the predicate already holds and the call goes straight
    // on.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ == callers_; });
    lock.unlock();
    // Those that came in reach their wait.
    std::this_thread::sleep_for(pause_);
    // The failure given at construction is returned after the pause, so every waiting caller sees
    // the same outcome.
    if (failure_) return base::fail(*failure_);
    return {};
  }
  // Each caller thread calls this just before begin_connection, which lets the single launch start
  // only once all have come in.
  void arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int callers_;
  int arrived_ = 0;
  const std::optional<std::string> failure_;
  const std::chrono::milliseconds pause_;
  std::vector<std::string> urls_;
};

// Many calls at once: one launch, and every call answered from it, with its success or its
// failure; the link's pending state is the one launched. A call once the launch is over and
// its window has passed launches again.
TEST(BrowserLaunch, ABurstOfCallsLaunchesOnceAndEachIsAnsweredFromIt) {
  // The same burst runs twice, once with a launch that succeeds and once with one that fails with
  // "gone"; SCOPED_TRACE names the round in any failure.
  for (const std::optional<std::string>& failure : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
    SCOPED_TRACE(failure.value_or("launched"));
    constexpr int kCalls = 64;
    auto opener = std::make_shared<SlowOpener>(kCalls, failure, std::chrono::milliseconds(200));
    // The 2000 ms window is far longer than the 200 ms pause, so every call lands inside the one
    // launch.
    DesktopCloudManager manager{launching_within(2000), std::make_shared<platform::fake::MemorySecretStore>(), opener};
    // Each slot is optional so a thread that never stored its answer shows up as an empty slot.
    std::vector<std::optional<base::Result<DesktopConnectionSnapshot, CloudError>>> answers(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        opener->arrive();
        answers[i] = manager.begin_connection();
      });
    }
    for (auto& t : callers) t.join();
    // One recorded URL means the 64 calls led to a single launch.
    ASSERT_EQ(opener->urls().size(), 1U);
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.has_value());
      if (failure) {
        ASSERT_FALSE(*answer);
        // Each failed call carries the launch's own message wrapped as CloudError::io.
        EXPECT_EQ(answer->error(), CloudError::io(*failure));
      } else {
        ASSERT_TRUE(*answer) << answer->error().message;
        EXPECT_EQ((*answer)->status, ConnectionStatus::WaitingForBrowser);
      }
    }
    // The failed round has no launched state to bring back.
    if (failure) continue;
    // The browser's callback brings back the launched state.
    auto app = std::make_shared<testing::RecordingLinkApp>(manager);
    const std::string url = opener->urls().front();
    manager.accept_deep_link(
        app, "velotra://pair?code=vlt_p_" + std::string(40, 'c') + "&state=" + url.substr(url.find("state=") + 6));
    EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
    // Drops the exchange task the pairing link spawned before this round's app goes out of scope.
    app->discard_pending_tasks();
  }
  // With 0 callers and 0 pause the opener answers at once, so only the 1000 ms window decides
  // whether a call launches: the second call comes within it, the third after 1100 ms, past it.
  auto opener = std::make_shared<SlowOpener>(0, std::nullopt, std::chrono::milliseconds(0));
  DesktopCloudManager manager{launching_within(1000), std::make_shared<platform::fake::MemorySecretStore>(), opener};
  ASSERT_TRUE(manager.begin_connection());
  ASSERT_TRUE(manager.begin_connection());  // within the window: answered from the first
  EXPECT_EQ(opener->urls().size(), 1U);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(manager.begin_connection());
  EXPECT_EQ(opener->urls().size(), 2U);
}

// The import link and the failure give the manager a target and a last error, so the test can show
// that disconnect clears both and sends no event.
TEST_F(Manager, DisconnectDeletesTheItemAndForgetsEverything) {
  store(kItem);
  ASSERT_TRUE(manager.begin_connection());
  manager.accept_deep_link(app, "velotra://import?targetProjectId=p&expectedRevision=3");
  manager.fail_and_emit(app, "x");
  const std::size_t events = app->events().size();
  auto snapshot = manager.disconnect();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, expected(ConnectionStatus::Disconnected));
  EXPECT_TRUE(secrets->items().empty());
  EXPECT_EQ(app->events().size(), events);
  // Nothing stored: still succeeds.
  EXPECT_EQ(manager.disconnect(), expected(ConnectionStatus::Disconnected));
  // The pending state went too.
  manager.accept_deep_link(app, "velotra://pair?code=vlt_p_" + std::string(40, 'c') + "&state=" + pending_state());
  // The pending state is gone, so the callback's state no longer matches and the link fails with
  // the manager's mismatch message.
  EXPECT_EQ(manager.snapshot().last_error, "연결 state가 일치하지 않습니다.");
}

// A refused removal surfaces as a retryable local_io_failed error with the keychain's own text,
// and the snapshot is still Connected with the prefix.
TEST_F(Manager, AKeychainThatRefusesToDeleteLeavesTheStateAsItWas) {
  store(kItem);
  ASSERT_EQ(manager.snapshot().status, ConnectionStatus::Connected);
  secrets->refuse_removes("the keyring is locked");
  auto refused = manager.disconnect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (CloudError{"local_io_failed", "the keyring is locked", true}));
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Connected, "tok"));
  EXPECT_EQ(secrets->items().size(), 1U);

  // A keychain that cannot even be read is not asked to delete.
  secrets->refuse_reads("no Secret Service");
  // A disconnect succeeds when the keychain cannot be read, yet the one item is still there.
  EXPECT_EQ(manager.disconnect(), expected(ConnectionStatus::Disconnected));
  EXPECT_EQ(secrets->items().size(), 1U);
}

// Sets up a prefix, a pending state and an import target, then fails, to show that the failure
// replaces only the status and the last error.
TEST_F(Manager, FailAndEmitKeepsWhatTheFailureDoesNotConcern) {
  store(kItem);
  (void)manager.snapshot();
  ASSERT_TRUE(manager.begin_connection());
  const std::string state = pending_state();
  manager.accept_deep_link(app, "velotra://import?targetProjectId=p&expectedRevision=3");
  manager.fail_and_emit(app, "no network");
  const auto events = app->events();
  // The import link sent the first event; the second is the failure and went out while the lock
  // was held.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[1].under_lock);
  EXPECT_EQ(events[1].payload, R"({"status":"failed","apiBaseUrl":"https://editor.test","prefix":"tok",)"
                               R"("lastError":"no network","targetProjectId":"p","expectedRevision":3})");
  // Still pending.
  manager.accept_deep_link(app, "velotra://pair?code=vlt_p_" + std::string(40, 'c') + "&state=" + state);
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
}

// Each item is broken in one way: not JSON, truncated, the wrong shape, a missing key, a
// non-string token, a duplicate key, another origin, a trailing slash, line-ending bytes in the
// token, a non-ASCII prefix, or an empty token.
TEST_F(Manager, AStoredItemThatCannotBeUsedCountsAsNone) {
  const std::string items[] = {
      "not json tok-SECRET",
      R"({"apiToken":"tok-SECRET","prefix":"tok")",
      R"("tok-SECRET")",
      R"(["https://editor.test","tok-SECRET","tok"])",
      R"({"apiToken":"tok-SECRET","prefix":"tok"})",
      R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-SECRET"})",
      R"({"apiBaseUrl":"https://editor.test","apiToken":7,"prefix":"tok"})",
      R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-SECRET","apiToken":"x","prefix":"tok"})",
      // Kept for another service: the token never goes there.
      R"({"apiBaseUrl":"https://elsewhere.test","apiToken":"tok-SECRET","prefix":"tok"})",
      R"({"apiBaseUrl":"https://editor.test/","apiToken":"tok-SECRET","prefix":"tok"})",
      // Bytes that would end a header line.
      R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-SECRET\r\nX: y","prefix":"tok"})",
      R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-SECRET","prefix":"t\u00e9"})",
      R"({"apiBaseUrl":"https://editor.test","apiToken":"","prefix":"tok"})",
  };
  // Each store overwrites the same account, so only one item is tested at a time; each must read
  // as no credential, with a retryable error that never quotes the token.
  for (const std::string& item : items) {
    store(item);
    EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Disconnected)) << item;
    auto read = read_credential(*secrets, manager.config());
    ASSERT_FALSE(read) << item;
    EXPECT_EQ(read.error().code, "local_io_failed");
    EXPECT_TRUE(read.error().retryable);
    EXPECT_EQ(read.error().message.find("SECRET"), std::string::npos) << read.error().message;
  }
  // Other keys are ignored.
  store(R"({"prefix":"tok","extra":{"a":[1]},"apiToken":"tok-SECRET","apiBaseUrl":"https://editor.test"})");
  // Extra keys, in any position and of any shape, do not stop the three known keys from being
  // read.
  EXPECT_EQ(read_credential(*secrets, manager.config()),
            (StoredCredential{"https://editor.test", "tok-SECRET", "tok"}));
}

// Errors give a position, never the text. In {"apiToken":"a","apiToken":"b"} the second key spans
// columns 17 to 26, so 26 is reported. For the missing prefix, column 33 is the closing brace.
TEST(CredentialReading, NamesWhatIsWrongWithoutQuotingTheItem) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"apiBaseUrl":"o","apiToken":"t"})", "missing field `prefix` at line 1 column 33"},
      {R"({"apiBaseUrl":"o","apiToken":12345,"prefix":"p"})",
       "invalid type: integer, expected a string at line 1 column 35"},
      {R"("secret")", "invalid type: string, expected struct StoredCredential at line 1 column 8"},
      {R"({"apiToken":"secret)", "invalid JSON at line 1 column 19"},
      {R"({"apiToken":"a","apiToken":"b"})", "duplicate field `apiToken` at line 1 column 26"},
  };
  // The keys read_text_record needs, in the order its values come back.
  constexpr std::string_view keys[] = {"apiBaseUrl", "apiToken", "prefix"};
  for (const auto& [text, message] : cases) {
    auto read = read_text_record(text, "struct StoredCredential", keys);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

// A keychain that refuses to read and an account with nothing stored both give Disconnected; only
// read_credential tells them apart by message.
TEST_F(Manager, ARefusingKeychainOnReadIsNoCredential) {
  store(kItem);
  secrets->refuse_reads("locked");
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Disconnected));
  EXPECT_EQ(read_credential(*secrets, manager.config()).error(), (CloudError{"local_io_failed", "locked", true}));
  // Nothing stored is no credential either, and says which item is missing.
  secrets->refuse_reads(std::nullopt);
  ASSERT_TRUE(secrets->remove(kCredentialAccount));
  EXPECT_EQ(manager.snapshot(), expected(ConnectionStatus::Disconnected));
  EXPECT_EQ(read_credential(*secrets, manager.config()).error(),
            (CloudError{"local_io_failed", "no keychain item for cloud-api-token", true}));
}

// The deep links take the lock on the main thread: a snapshot waiting for the keychain must
// not hold it meanwhile, and still lifts the status with what it read.
TEST_F(Manager, ASnapshotWaitingForTheKeychainHoldsNoLock) {
  // The read is held inside the keychain; the loop polls for up to 500 × 10 ms = 5 s until the
  // snapshot's read is waiting there.
  store(kItem);
  secrets->hold_reads(true);
  std::optional<DesktopConnectionSnapshot> seen;
  std::jthread page([&] { seen = manager.snapshot(); });
  for (int i = 0; i < 500 && secrets->waiting_reads() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(secrets->waiting_reads(), 1U);
  // The import link runs on its own thread while the read is still held, and must finish within 5
  // s.
  auto link = std::async(std::launch::async, [&] {
    manager.accept_deep_link(app, "velotra://import?targetProjectId=p&expectedRevision=3");
  });
  const bool linked = link.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Reads are released and both threads finished before any check, so a failed check cannot leave
  // the page thread blocked in its destructor.
  secrets->hold_reads(false);
  page.join();
  link.wait();
  EXPECT_TRUE(linked) << "the deep link waited for the keychain";
  ASSERT_TRUE(seen);
  // The read finished after the link and still lifted the status, with the prefix it read.
  EXPECT_EQ(seen->status, ConnectionStatus::Connected);
  EXPECT_EQ(seen->prefix, "tok");
}

// A keychain whose next read, once asked for, returns what it read only when let go: the
// item may change meanwhile, as with a disconnect on another command thread.
class ReadGate final : public platform::SecretStore {
 public:
  // The in-memory keychain behind the gate; tests write to it directly, past the gate.
  platform::fake::MemorySecretStore store;

  // Holds the next read, and that one only.
  void hold_next_read() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    released_ = false;
  }
  void wait_until_read_waits() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The underlying read happens before the wait, so the value returned is the one from before
  // anything changed during the hold.
  platform::Result<std::optional<std::string>> read(std::string_view account) override {
    auto read = store.read(account);
    std::unique_lock lock(mutex_);
    if (!armed_) return read;
    armed_ = false;
    waiting_ = true;
    changed_.notify_all();
    // No timeout: a read that is never released blocks its thread.
    changed_.wait(lock, [&] { return released_; });
    waiting_ = false;
    return read;
  }
  platform::Result<void> write(std::string_view account, std::string_view secret) override {
    return store.write(account, secret);
  }
  platform::Result<void> remove(std::string_view account) override { return store.remove(account); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool released_ = false;
  bool waiting_ = false;
};

// A snapshot lifts the status with the credential it read only if nothing changed the stored
// one meanwhile: one read before a disconnect never reconnects an account the user left.
TEST(CredentialChanges, ASnapshotReadingAcrossADisconnectStaysDisconnected) {
  // Each case either leaves the account empty or stores a new account while the snapshot's read is
  // held.
  struct Case {
    const char* name;
    std::optional<std::string> stored_after;  // an item a later pairing kept, if any
    DesktopConnectionSnapshot next;
  };
  const Case cases[] = {
      {"disconnected", std::nullopt, expected(ConnectionStatus::Disconnected)},
      {"another account stored after", R"({"apiBaseUrl":"https://editor.test","apiToken":"new-SECRET","prefix":"new"})",
       expected(ConnectionStatus::Connected, "new")},
  };
  for (const Case& c : cases) {
    auto secrets = std::make_shared<ReadGate>();
    DesktopCloudManager manager{launching_within(0), secrets, std::make_shared<testing::RecordingOpener>()};
    ASSERT_TRUE(secrets->store.write(kCredentialAccount, kItem));
    secrets->hold_next_read();
    std::optional<DesktopConnectionSnapshot> seen;
    std::thread page([&] { seen = manager.snapshot(); });
    secrets->wait_until_read_waits();
    // The disconnect does not wait for the held read, and succeeds while it is outstanding.
    EXPECT_EQ(manager.disconnect(), expected(ConnectionStatus::Disconnected)) << c.name;
    if (c.stored_after) {
      EXPECT_TRUE(secrets->store.write(kCredentialAccount, *c.stored_after));
    }
    secrets->release();
    page.join();
    ASSERT_TRUE(seen) << c.name;
    // In both cases the held snapshot reports Disconnected, even when another item was stored
    // meanwhile: the value it read is not used.
    EXPECT_EQ(*seen, expected(ConnectionStatus::Disconnected)) << c.name;
    // A fresh snapshot reads again and sees the current item: none, or the new account with prefix
    // "new".
    EXPECT_EQ(manager.snapshot(), c.next) << c.name;
  }
}

// The item is compact JSON with apiBaseUrl, apiToken and prefix in that order, under the account
// "cloud-api-token"; a refused write returns the keychain's message as a retryable local_io_failed
// error.
TEST(CredentialWriting, WritesTheThreeKeysInOrder) {
  platform::fake::MemorySecretStore secrets;
  ASSERT_TRUE(write_credential(secrets, {"https://editor.test", "tok-1", "tok"}));
  EXPECT_EQ(secrets.items().at("cloud-api-token"),
            R"({"apiBaseUrl":"https://editor.test","apiToken":"tok-1","prefix":"tok"})");
  secrets.refuse_writes("the keyring is locked");
  EXPECT_EQ(write_credential(secrets, {"https://editor.test", "tok-2", "tok"}).error(),
            (CloudError{"local_io_failed", "the keyring is locked", true}));
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
