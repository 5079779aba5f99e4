// The companion on a Secret Service that takes every call and answers none (run under
// testing/with-keyring --silent): its keychain calls end at their deadlines, and while one
// waits the page's snapshot does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "companion/manager.hpp"
#include "companion/server.hpp"
#include "companion/testing/companion_fixture.hpp"
#include "companion/testing/raw_websocket.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/secrets.hpp"
#include "test_tools/eventually.hpp"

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
  platform::Result<std::optional<std::string>> read(std::string_view account) override { return memory_.read(account); }
  platform::Result<void> write(std::string_view account, std::string_view secret) override {
    ++writes_;
    return silent_->write(account, secret);
  }
  // Writes begun, answered or not.
  [[nodiscard]] int writes() const { return writes_; }
  platform::Result<void> remove(std::string_view account) override { return silent_->remove(account); }

 private:
  platform::fake::MemorySecretStore memory_;
  std::shared_ptr<platform::SecretStore> silent_;
  std::atomic<int> writes_{0};
};

std::string hello(const CompanionManager& manager) {
  return R"({"protocolVersion":1,"extensionId":")" + testing::kExtensionId + R"(","installToken":")" +
         manager.snapshot().pairing_code.value_or("") + R"(","sequence":0,"message":{"type":"hello"}})";
}

// Whether the thread waits in the kernel: on a lock, here.
bool waits(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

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
  const auto sent = Clock::now();
  client.send_text(hello(manager));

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

// While the hello's write waits, the listener's thread serves: the hello's connection answers
// a ping, and a client that sends nothing is dropped at its handshake deadline; after the
// answer the connection is served as before.
TEST_F(CompanionSilentKeychain, WhileAHelloWaitsItsConnectionAnswersAndDeadlinesFire) {
  auto app = std::make_shared<testing::RecordingApp>();
  auto keychain = std::make_shared<SilentWrites>();
  ServerOptions options = fast();
  options.handshake_deadline = milliseconds(200);
  const CompanionManager manager(keychain, options);
  manager.start_server(app);
  ASSERT_TRUE(app->wait_until([&] { return manager.bound_port().has_value(); }));
  testing::RawClient client(*manager.bound_port());
  ASSERT_EQ(client.handshake(), "HTTP/1.1 101 Switching Protocols");
  client.send_text(hello(manager));
  ASSERT_TRUE(test_tools::eventually([&] { return keychain->writes() == 1; }));
  testing::RawClient silent(*manager.bound_port());

  client.send_raw(testing::RawClient::frame(0x9, "waiting"));
  const auto pong = client.read_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_TRUE(silent.ended());
  // Both before the hello's answer, which connects.
  EXPECT_FALSE(manager.snapshot().connected);

  EXPECT_EQ(client.read_text(), R"({"protocolVersion":1,"type":"paired"})");
  EXPECT_TRUE(manager.snapshot().connected);
  EXPECT_TRUE(client.open());
  manager.stop_server();
}

// A reset that waits for the keychain behind a hello's write is refused when a recording
// starts meanwhile: it writes nothing, and so ends as soon as the hello's write has.
TEST_F(CompanionSilentKeychain, AResetWaitingBehindAHelloIsRefusedWhenARecordingStarts) {
  auto app = std::make_shared<testing::RecordingApp>();
  auto keychain = std::make_shared<SilentWrites>();
  const CompanionManager manager(keychain, fast());
  manager.start_server(app);
  ASSERT_TRUE(app->wait_until([&] { return manager.bound_port().has_value(); }));
  testing::RawClient client(*manager.bound_port());
  ASSERT_EQ(client.handshake(), "HTTP/1.1 101 Switching Protocols");
  client.send_text(hello(manager));
  ASSERT_TRUE(test_tools::eventually([&] { return keychain->writes() == 1; }));

  std::promise<pid_t> tid;
  auto reset = std::async(std::launch::async, [&] {
    tid.set_value(gettid());
    return manager.reset_pairing(app);
  });
  const pid_t resetting = tid.get_future().get();
  ASSERT_TRUE(test_tools::eventually([&] { return waits(resetting); }));
  manager.begin_capture("s");
  const auto refused = reset.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "녹화를 완료한 뒤 Chrome 확장 연결을 초기화하세요.");
  EXPECT_EQ(keychain->writes(), 1);
  EXPECT_TRUE(manager.snapshot().recording);
  EXPECT_NE(client.read_text().value_or("").find(R"("type":"paired")"), std::string::npos);
  manager.stop_server();
}

}  // namespace
}  // namespace velotra_desktop_lib::companion
