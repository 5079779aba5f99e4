/*
 * Tests the link readers on tables of URLs paired with expected outcomes. It then tests the
 * manager's accept_deep_link with an in-memory keychain, a recording opener, and a recording app.
 * The app logs each emitted event with whether the lock was held, counts windows shown, and holds
 * queued tasks until a test runs them. The manager's origin is a loopback port, so a queued
 * exchange fails when run and leaves the link failed.
 */
#include "cloud/deep_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cloud/manager.hpp"
#include "cloud/testing/recording_link_app.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

constexpr std::string_view kPrefix = "vlt_p_";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }
// A code of `n` bytes in all, the prefix included.
std::string code_of(std::size_t n) { return std::string(kPrefix) + repeat('c', n - kPrefix.size()); }
std::string import_link(const std::string& query) { return "velotra://import?" + query; }

TEST(ImportLink, ReadsTargetAndRevisionByTheirRules) {
  // 120 bytes is the longest id is_valid_project_id accepts, and the case after it adds one byte
  // to reach 121.
  const std::string id120 = repeat('a', 120);
  // Each case pairs a link with the target expected, or with nullopt for a refusal. The comments
  // inside group the cases by the rule they probe.
  const std::pair<std::string, std::optional<ImportTarget>> cases[] = {
      {import_link("targetProjectId=p_1.A-b&expectedRevision=7"), ImportTarget{"p_1.A-b", 7}},
      {import_link("targetProjectId=" + id120 + "&expectedRevision=1"), ImportTarget{id120, 1}},
      {import_link("targetProjectId=" + id120 + "a&expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=&expectedRevision=1"), std::nullopt},
      {import_link("expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=p"), std::nullopt},
      // Revisions: u64 digits, one "+" written as %2B ("+" itself is a space).
      {import_link("targetProjectId=p&expectedRevision=18446744073709551615"),
       ImportTarget{"p", 18446744073709551615ULL}},
      {import_link("targetProjectId=p&expectedRevision=18446744073709551616"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=99999999999999999999"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=%2B5"), ImportTarget{"p", 5}},
      {import_link("targetProjectId=p&expectedRevision=+5"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=%2B"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=%2B%2B5"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=-1"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=-0"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision="), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=5%20"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=0x10"), std::nullopt},
      {import_link("targetProjectId=p&expectedRevision=007"), ImportTarget{"p", 7}},
      // Only a key's first pair counts, even when it is refused.
      {import_link("targetProjectId=a&targetProjectId=b&expectedRevision=1"), ImportTarget{"a", 1}},
      {import_link("targetProjectId=a%20b&targetProjectId=b&expectedRevision=1"), std::nullopt},
      {import_link("expectedRevision=x&expectedRevision=1&targetProjectId=a"), std::nullopt},
      // Keys compared after decoding, case included.
      {import_link("target%50rojectId=k&expectedRevision=1"), ImportTarget{"k", 1}},
      {import_link("targetprojectid=k&expectedRevision=1"), std::nullopt},
      // Ids go into URL paths later.
      {import_link("targetProjectId=a/b&expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=%C3%A9&expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=..&expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=.&expectedRevision=1"), std::nullopt},
      {import_link("targetProjectId=a..&expectedRevision=1"), ImportTarget{"a..", 1}},
      // The scheme is folded, the host is not; path, port, user and fragment do not matter.
      {"VELOTRA://import?targetProjectId=p&expectedRevision=1", ImportTarget{"p", 1}},
      {"velotra://IMPORT?targetProjectId=p&expectedRevision=1", std::nullopt},
      {"velotra://user:pw@import:99/some/path?targetProjectId=p&expectedRevision=1#x", ImportTarget{"p", 1}},
      {"velotra:import?targetProjectId=p&expectedRevision=1", std::nullopt},
      {"velotra:///import?targetProjectId=p&expectedRevision=1", std::nullopt},
      {"https://import/?targetProjectId=p&expectedRevision=1", std::nullopt},
      {"velotra://pair?targetProjectId=p&expectedRevision=1", std::nullopt},
      {"velotra://import", std::nullopt},
  };
  // Each URL is streamed into its failure message, so a broken case names itself.
  for (const auto& [url, expected] : cases) EXPECT_EQ(parse_import_target(url), expected) << url;
}

TEST(PairingCallback, ChecksSchemeAndHostThenCodeThenState) {
  const std::string state64 = repeat('f', 64);
  // This uses the shortest accepted code (38 bytes: the six prefix bytes plus 32) and a 64-byte
  // state, inside both ranges.
  const std::string good = "code=" + code_of(38) + "&state=" + state64;
  using Outcome = base::Result<PairingCallback, std::string>;
  // Outcomes compare with ==, so a refusal must carry exactly the expected constant's text.
  auto refused = [](std::string_view message) -> Outcome { return base::fail(std::string(message)); };
  auto accepted = [](std::string code, std::string state) -> Outcome {
    return PairingCallback{std::move(code), std::move(state)};
  };
  const std::pair<std::string, Outcome> cases[] = {
      {"velotra://pair?" + good, accepted(code_of(38), state64)},
      {"VELOTRA://pair?" + good, accepted(code_of(38), state64)},
      {"velotra://pair/x/y?" + good + "#frag", accepted(code_of(38), state64)},
      {"velotra://pair?code=" + code_of(70) + "&state=" + repeat('s', 32), accepted(code_of(70), repeat('s', 32))},
      {"velotra://pair?code=" + code_of(38) + "&state=" + repeat('s', 128), accepted(code_of(38), repeat('s', 128))},
      // Decoded before the rules apply.
      {"velotra://pair?code=%76lt_p_" + repeat('c', 32) + "&state=" + state64, accepted(code_of(38), state64)},
      {"not a url", refused(kUnparsableLink)},
      {"", refused(kUnparsableLink)},
      {"velotra://a b?" + good, refused(kUnparsableLink)},
      {"velotra://[::1?" + good, refused(kUnparsableLink)},
      {"https://pair?" + good, refused(kNotPairingCallback)},
      {"other://pair?" + good, refused(kNotPairingCallback)},
      {"velotra://PAIR?" + good, refused(kNotPairingCallback)},
      {"velotra:pair?" + good, refused(kNotPairingCallback)},
      // An import link that breaks its rules ends here too.
      {"velotra://import?targetProjectId=a%20b&expectedRevision=1", refused(kNotPairingCallback)},
      {"velotra://import?targetProjectId=a", refused(kNotPairingCallback)},
      {"velotra://pair?code=" + code_of(37) + "&state=" + state64, refused(kNoPairingCode)},
      {"velotra://pair?code=" + code_of(71) + "&state=" + state64, refused(kNoPairingCode)},
      {"velotra://pair?code=" + repeat('c', 38) + "&state=" + state64, refused(kNoPairingCode)},
      {"velotra://pair?code=VLT_P_" + repeat('c', 32) + "&state=" + state64, refused(kNoPairingCode)},
      {"velotra://pair?state=" + state64, refused(kNoPairingCode)},
      {"velotra://pair?code=" + code_of(20) + "&code=" + code_of(38) + "&state=" + state64, refused(kNoPairingCode)},
      // The code is checked first: a bad code hides a bad state.
      {"velotra://pair?code=x&state=y", refused(kNoPairingCode)},
      {"velotra://pair?code=" + code_of(38) + "&state=" + repeat('s', 31), refused(kNoPairingState)},
      {"velotra://pair?code=" + code_of(38) + "&state=" + repeat('s', 129), refused(kNoPairingState)},
      {"velotra://pair?code=" + code_of(38), refused(kNoPairingState)},
      {"velotra://pair?code=" + code_of(38) + "&state=&state=" + state64, refused(kNoPairingState)},
  };
  // Every link is read with kPrefix, so a code starting "VLT_P_", or with no prefix at all, is
  // refused.
  for (const auto& [url, expected] : cases) EXPECT_EQ(read_pairing_callback(url, kPrefix), expected) << url;
}

// ---- accept_deep_link on the manager ---------------------------------------------------------

CloudConfig launching_apart(CloudConfig config) {
  // With a zero launch window the previous launch is no longer in flight. Each begin_connection
  // therefore opens a new sign-in URL with a new state, instead of being answered from the last
  // launch.
  config.browser_launch_window = std::chrono::milliseconds(0);
  return config;
}

struct Link : ::testing::Test {
  // Any tasks a test left queued, such as an exchange it never ran, are dropped here without
  // running.
  ~Link() override { app->discard_pending_tasks(); }
  // The store starts empty, and the manager reports Connected only after a test writes a
  // credential for its origin.
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  // Nothing listens there: an exchange that runs fails at once.
  // Each begin_connection launches on its own.
  DesktopCloudManager manager{launching_apart({"https://127.0.0.1:9", std::string(kPrefix), std::nullopt, false}),
                              secrets, opener};
  // Declared after manager, so the manager is already built when the app is constructed from it.
  std::shared_ptr<testing::RecordingLinkApp> app = std::make_shared<testing::RecordingLinkApp>(manager);

  // The pending state of a fresh begin_connection, read from the sign-in URL it opened.
  std::string begin() {
    EXPECT_TRUE(manager.begin_connection());
    const std::string opened = opener->calls().back();
    // This takes everything after the first "state=" in the last opened URL, so it relies on state
    // being the sign-in URL's last query value.
    return opened.substr(opened.find("state=") + 6);
  }
  // A 40-byte code lies inside the 38 to 70 range, so only the state decides whether such a
  // callback is accepted.
  std::string callback(const std::string& state) { return "velotra://pair?code=" + code_of(40) + "&state=" + state; }
};

TEST_F(Link, AnImportLinkSetsTheTargetAnnouncesItAfterTheLockAndShowsTheWindow) {
  // Runs once from Disconnected and once from Failed, and the payload below shows the import link
  // leaves the status as it found it.
  for (const ConnectionStatus before : {ConnectionStatus::Disconnected, ConnectionStatus::Failed}) {
    // Each round uses a fresh app so its events, shown count and task count start from zero.
    auto local = std::make_shared<testing::RecordingLinkApp>(manager);
    if (before == ConnectionStatus::Failed) manager.fail_and_emit(local, "earlier");
    manager.accept_deep_link(local, "velotra://import?targetProjectId=p_1.A-b&expectedRevision=7");
    const auto events = local->events();
    ASSERT_FALSE(events.empty());
    EXPECT_FALSE(events.back().under_lock);
    const std::string status(to_string(before));
    // lastError is null here, so accepting the import link clears the text fail_and_emit set in
    // the Failed round.
    EXPECT_EQ(events.back().payload, R"({"status":")" + status +
                                         R"(","apiBaseUrl":"https://127.0.0.1:9","prefix":null,)"
                                         R"("lastError":null,"targetProjectId":"p_1.A-b","expectedRevision":7})");
    // The window is shown exactly once and no task is queued.
    EXPECT_EQ(local->shown(), 1);
    EXPECT_EQ(manager.snapshot().target_project_id, "p_1.A-b");
    EXPECT_EQ(local->pending_tasks(), 0U);
    // Returns the link to Disconnected before the next round.
    ASSERT_TRUE(manager.disconnect());
  }
}

TEST_F(Link, ARefusedLinkFailsTheLinkUnderTheLockAndKeepsTheCredential) {
  // Writes the item straight into the store under the credential account, with the manager's own
  // origin, so the next snapshot reads Connected with prefix "vlt_t".
  secrets->write("cloud-api-token", R"({"apiBaseUrl":"https://127.0.0.1:9","apiToken":"t","prefix":"vlt_t"})");
  ASSERT_EQ(manager.snapshot().status, ConnectionStatus::Connected);
  // The space breaks the id rule, and, as the reader's table shows, a refused import link is
  // reported as not a pairing callback.
  manager.accept_deep_link(app, "velotra://import?targetProjectId=a b&expectedRevision=1");
  const auto events = app->events();
  // A refused link emits exactly one update, under the lock, and shows no window.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(events[0].under_lock);
  EXPECT_EQ(events[0].name, "desktop-connection-updated");
  EXPECT_EQ(events[0].payload, R"({"status":"failed","apiBaseUrl":"https://127.0.0.1:9","prefix":"vlt_t",)"
                               R"("lastError":"Velotra pairing callback이 아닙니다.","targetProjectId":null,)"
                               R"("expectedRevision":null})");
  EXPECT_EQ(app->shown(), 0);
  // The keychain item survives the refusal.
  EXPECT_EQ(secrets->items().size(), 1U);
  // "failed" is not lifted by a stored credential.
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Failed);
}

TEST_F(Link, OnlyTheLatestPendingStateIsAcceptedAndOnlyOnce) {
  const std::string first = begin();
  // Each begin makes a new pending state, and only the second is current.
  const std::string second = begin();
  ASSERT_NE(first, second);

  manager.accept_deep_link(app, callback(first));
  // The first state is no longer pending, so the link records the mismatch text.
  EXPECT_EQ(manager.snapshot().last_error, std::string(kStateMismatch));
  // A mismatch keeps the pending state: the right callback can still follow.
  manager.accept_deep_link(app, callback(second));
  auto events = app->events();
  // Two events are expected: the mismatch, then the move to exchanging.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(events[1].under_lock);
  // lastError is cleared once the state matches.
  EXPECT_EQ(events[1].payload, R"({"status":"exchanging","apiBaseUrl":"https://127.0.0.1:9","prefix":null,)"
                               R"("lastError":null,"targetProjectId":null,"expectedRevision":null})");
  // The exchange is queued as one task and not yet run.
  EXPECT_EQ(app->pending_tasks(), 1U);

  // Consumed: the same callback again, while the exchange has not even started.
  manager.accept_deep_link(app, callback(second));
  // The second use finds no pending state, so it fails the link with the mismatch text and queues
  // nothing more.
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Failed);
  EXPECT_EQ(manager.snapshot().last_error, std::string(kStateMismatch));
  EXPECT_EQ(app->pending_tasks(), 1U);
}

TEST_F(Link, StatesMustMatchByteForByte) {
  const std::string state = begin();
  std::string upper = state;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The variants are uppercased, cut short, one byte longer, and rotated by one byte, and each
  // must be refused.
  for (const std::string& other : {upper, state.substr(0, 63), state + "0", state.substr(1) + state[0]}) {
    manager.accept_deep_link(app, callback(other));
    EXPECT_EQ(manager.snapshot().last_error, std::string(kStateMismatch)) << other;
  }
  // After four mismatches the pending state is still there, so the true state starts the exchange.
  manager.accept_deep_link(app, callback(state));
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
}

TEST_F(Link, ACallbackWithNothingPendingOrABadCodeIsRefusedWithoutStartingAnExchange) {
  // Nothing has been begun yet, so any state is a mismatch.
  manager.accept_deep_link(app, callback(repeat('a', 64)));
  EXPECT_EQ(manager.snapshot().last_error, std::string(kStateMismatch));
  const std::string state = begin();
  // The code's message wins although the state would match.
  manager.accept_deep_link(app, "velotra://pair?code=short&state=" + state);
  EXPECT_EQ(manager.snapshot().last_error, std::string(kNoPairingCode));
  // No exchange was queued, and every event emitted so far was under the lock.
  EXPECT_EQ(app->pending_tasks(), 0U);
  for (const auto& e : app->events()) EXPECT_TRUE(e.under_lock);
}

TEST_F(Link, TheExchangeFindsTheLinkExchangingAndLeavesItFailedWhenTheServiceIsUnreachable) {
  // A begin followed by its callback moves the link to Exchanging with one queued task.
  manager.accept_deep_link(app, callback(begin()));
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Exchanging);
  // A second callback while the exchange runs finds nothing pending.
  manager.accept_deep_link(app, callback(repeat('b', 64)));
  // That second callback fails the link even while the exchange is still queued.
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Failed);
  // Running the queued exchange makes the pair request to the loopback origin, which fails. The
  // link stays Failed with the transport's text as its last error.
  ASSERT_EQ(app->run_tasks(), 1U);
  const auto snapshot = manager.snapshot();
  EXPECT_EQ(snapshot.status, ConnectionStatus::Failed);
  ASSERT_TRUE(snapshot.last_error);
  // The text names the request URL: the configured origin followed by /api/recorder/pair.
  EXPECT_TRUE(snapshot.last_error->starts_with("error sending request for url (https://127.0.0.1:9/api/recorder/pair)"))
      << *snapshot.last_error;
  // A failed exchange stores no credential.
  EXPECT_TRUE(secrets->items().empty());
  // The final update is also emitted under the lock.
  EXPECT_TRUE(app->events().back().under_lock);
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
