// The companion on a Secret Service that takes every call and answers none (run under
// testing/with-keyring --silent): its keychain calls end at their deadlines, and while one
// waits the page's snapshot does not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "companion/manager.hpp"
#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "companion/testing/raw_websocket.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/secrets.hpp"

namespace velotra_desktop_lib::companion {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr platform::SecretDeadlines kDeadlines{milliseconds(300), milliseconds(1'500)};

// Reads answer from memory (nothing stored), so that the hello goes on to store its
// pairing; writes go to the silent service.
class SilentWrites final : public platform::SecretStore {
 public:
  SilentWrites() : silent_(platform::secret_service_store("app.velotra.desktop.test", kDeadlines)) {}
  platform::Result<std::string> read(std::string_view account) override { return memory_.read(account); }
  platform::Result<void> write(std::string_view account, std::string_view secret) override {
    return silent_->write(account, secret);
  }
  platform::Result<void> remove(std::string_view account) override { return silent_->remove(account); }

 private:
  platform::fake::MemorySecretStore memory_;
  std::shared_ptr<platform::SecretStore> silent_;
};

ServerOptions fast() {
  ServerOptions o;
  o.port = 0;
  o.read_interval = milliseconds(5);
  return o;
}

class CompanionSilentKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("VELOTRA_KEYRING");
    ASSERT_STREQ(mode == nullptr ? "" : mode, "silent") << "run under testing/with-keyring --silent";
  }
};

TEST_F(CompanionSilentKeychain, TheStartUpReadEndsAtItsDeadline) {
  const auto start = Clock::now();
  const CompanionManager manager(platform::secret_service_store("app.velotra.desktop.test", kDeadlines), fast());
  EXPECT_LT(Clock::now() - start, kDeadlines.read + milliseconds(2'000));
  EXPECT_TRUE(manager.snapshot().pairing_code.has_value());
}

// The first hello stores the pairing: it is answered once that write has ended, with the
// time-out as the last error, and the snapshot answers throughout.
TEST_F(CompanionSilentKeychain, TheHelloWaitsForItsWriteAndTheSnapshotDoesNot) {
  auto app = std::make_shared<testing::RecordingApp>();
  const CompanionManager manager(std::make_shared<SilentWrites>(), fast());
  manager.start_server(app);
  ASSERT_TRUE(app->wait_until([&] { return manager.bound_port().has_value(); }));
  testing::RawClient client(*manager.bound_port());
  ASSERT_EQ(client.handshake(), "HTTP/1.1 101 Switching Protocols");
  const std::string token = manager.snapshot().pairing_code.value_or("");
  const auto sent = Clock::now();
  client.send_text(R"({"protocolVersion":1,"extensionId":")" + testing::kExtensionId + R"(","installToken":")" + token +
                   R"(","sequence":0,"message":{"type":"hello"}})");

  // Asked while the write waits; a snapshot behind the write would take its whole deadline.
  Clock::duration slowest{};
  std::jthread page([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && Clock::now() - sent < kDeadlines.change) {
      const auto asked = Clock::now();
      (void)manager.snapshot();
      slowest = std::max(slowest, Clock::now() - asked);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const auto paired = client.read_text();
  const auto answered = Clock::now() - sent;
  page.request_stop();
  page.join();

  EXPECT_EQ(paired, R"({"protocolVersion":1,"type":"paired"})");
  EXPECT_GE(answered, kDeadlines.change);
  EXPECT_LT(answered, kDeadlines.change + milliseconds(2'000));
  EXPECT_LT(slowest, kDeadlines.change / 3);
  const auto snapshot = manager.snapshot();
  EXPECT_TRUE(snapshot.paired);
  EXPECT_EQ(snapshot.last_error, platform::secret_timeout_text(kDeadlines.change));
  manager.stop_server();
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
