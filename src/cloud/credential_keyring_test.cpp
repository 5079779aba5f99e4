// The stored credential in a real Secret Service: run under testing/with-keyring (a private
// bus with an unlocked gnome-keyring), and with --absent for a bus without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cloud/credential.hpp"
#include "cloud/manager.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/secrets.hpp"
#include "velotra_config.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

constexpr std::string_view kOrigin = "https://editor.test";

// Never the user's own keyring: only the one with-keyring made, in the mode it was asked for.
bool keyring_is(std::string_view mode) {
  const char* actual = std::getenv("VELOTRA_KEYRING");
  return actual != nullptr && actual == mode;
}

// What the keychain answers for the credential: its bytes, nothing stored, or the failure.
std::string stored_credential(platform::SecretStore& secrets) {
  auto read = secrets.read(kCredentialAccount);
  if (!read) return "<failed: " + read.error() + ">";
  return read->value_or("<nothing stored>");
}

struct Keyring : ::testing::Test {
  void SetUp() override {
    if (!keyring_is("unlocked")) GTEST_SKIP() << "runs under testing/with-keyring";
    (void)secrets->remove(kCredentialAccount);
  }
  std::shared_ptr<platform::SecretStore> secrets =
      platform::secret_service_store(std::string(velotra_config::kIdentifier));
  DesktopCloudManager manager{CloudConfig{std::string(kOrigin), "vlt_p_", std::nullopt, false}, secrets,
                              std::make_shared<testing::RecordingOpener>()};
};

TEST_F(Keyring, TheCredentialRoundTripsAndDisconnectDeletesIt) {
  ASSERT_TRUE(write_credential(*secrets, {std::string(kOrigin), "s3cr3t-one", "tok"}));
  // Replaced, not added beside.
  ASSERT_TRUE(write_credential(*secrets, {std::string(kOrigin), "s3cr3t-two", "two"}));
  EXPECT_EQ(stored_credential(*secrets),
            R"({"apiBaseUrl":"https://editor.test","apiToken":"s3cr3t-two","prefix":"two"})");
  EXPECT_EQ(read_credential(*secrets, manager.config()), (StoredCredential{std::string(kOrigin), "s3cr3t-two", "two"}));

  // A fresh start finds it.
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Connected);
  EXPECT_EQ(manager.snapshot().prefix, "two");

  ASSERT_TRUE(manager.disconnect());
  EXPECT_EQ(stored_credential(*secrets), "<nothing stored>");
  auto gone = read_credential(*secrets, manager.config());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "local_io_failed");
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Disconnected);
}

TEST_F(Keyring, AnItemThatIsNotACredentialIsNone) {
  ASSERT_TRUE(secrets->write(kCredentialAccount, R"({"apiToken":"tok","prefix":"tok"})"));
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Disconnected);
  EXPECT_EQ(read_credential(*secrets, manager.config()).error().code, "local_io_failed");
  ASSERT_TRUE(manager.disconnect());
  EXPECT_EQ(stored_credential(*secrets), "<nothing stored>");
}

// With no Secret Service on the bus every keychain call fails with its text.
TEST(NoKeyring, TheKeychainsTextReachesTheCallerAndDisconnectStillSucceeds) {
  if (!keyring_is("absent")) GTEST_SKIP() << "runs under testing/with-keyring --absent";
  auto secrets = platform::secret_service_store(std::string(velotra_config::kIdentifier));
  DesktopCloudManager manager{CloudConfig{std::string(kOrigin), "vlt_p_", std::nullopt, false}, secrets,
                              std::make_shared<testing::RecordingOpener>()};
  auto written = write_credential(*secrets, {std::string(kOrigin), "s3cr3t", "tok"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "local_io_failed");
  EXPECT_FALSE(written.error().message.empty());
  EXPECT_EQ(written.error().message.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(manager.snapshot().status, ConnectionStatus::Disconnected);
  EXPECT_TRUE(manager.disconnect());
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
