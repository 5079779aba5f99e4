// The keychain: the Secret Service store on a private keyring (run under with-keyring) and
// the memory fake, held to the same behaviour; the store alone where only a real keyring
// shows the fault; the store on buses where no Secret Service answers (with-keyring
// --absent and --stalled); and one whose Secret Service never replies (--silent).
#include "platform/secrets.hpp"

#define SECRET_API_SUBJECT_TO_CHANGE  // the session path and secret encoding, to unlock
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/memory_secret_store.hpp"

namespace platform {
namespace {

// The error's text, or a marker that no test expects when the call succeeded.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result.has_value() ? "<succeeded>" : result.error();
}

// A read's answer as one text to compare: the bytes, nothing stored, or the failure.
constexpr std::string_view kNothingStored = "<nothing stored>";
std::string answer_of(const Result<std::optional<std::string>>& read) {
  if (!read) return "<failed: " + read.error() + ">";
  return read->value_or(std::string(kNothingStored));
}

std::string keyring_mode() {
  const char* mode = std::getenv("VELOTRA_KEYRING");
  return mode == nullptr ? "" : mode;
}

struct Backend {
  std::string name;
  std::function<std::shared_ptr<SecretStore>()> make;
};

std::shared_ptr<SecretStore> keyring_store(std::string service = "app.velotra.desktop.test") {
  if (keyring_mode() != "unlocked") return nullptr;
  return secret_service_store(std::move(service));
}

void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

const Backend kKeyring{"keyring", [] { return keyring_store(); }};
const Backend kMemory{"memory", [] { return std::make_shared<fake::MemorySecretStore>(); }};

// Accounts named after the test, removed again whatever the test left.
class StoreFixture {
 protected:
  void open(const std::shared_ptr<SecretStore>& store) {
    ASSERT_NE(store, nullptr) << "needs an unlocked keyring: run under testing/with-keyring";
    store_ = store;
  }
  void close() {
    if (store_ == nullptr) return;
    for (const auto& name : accounts_) (void)store_->remove(name);
  }
  std::string account(const std::string& tag) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    accounts_.push_back(std::string(test->name()) + "." + tag);
    return accounts_.back();
  }

  std::shared_ptr<SecretStore> store_;
  std::vector<std::string> accounts_;
};

class SecretStoreTest : public ::testing::TestWithParam<Backend>, protected StoreFixture {
 protected:
  void SetUp() override { open(GetParam().make()); }
  void TearDown() override { close(); }
};

std::string every_byte_value(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

TEST_P(SecretStoreTest, RoundTripsTheBytesExactly) {
  const struct {
    const char* what;
    std::string secret;
  } cases[] = {
      {"the stored credential", R"({"apiBaseUrl":"https://editor.example","apiToken":"vt_1","prefix":"vt_"})"},
      {"non-ASCII text", "계정 연결 ✓ — café"},
      {"a NUL and bytes that are not UTF-8", std::string("a\0b\xff\xfe", 5)},
      {"64 KiB of every byte value", every_byte_value(64 * 1024)},
      {"nothing", ""},
  };
  const std::string name = account("item");
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->write(name, c.secret).has_value()) << c.what;
    const auto read = store_->read(name);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << error_of(read);
    // An empty secret is stored, not nothing.
    ASSERT_TRUE(read->has_value()) << c.what << ": nothing stored";
    // Not EXPECT_EQ: a failure would print 64 KiB.
    EXPECT_TRUE(**read == c.secret) << c.what << ": read " << (*read)->size() << " of " << c.secret.size() << " bytes";
  }
}

TEST_P(SecretStoreTest, WriteReplacesAndRemoveLeavesNothing) {
  const std::string name = account("item");
  ASSERT_TRUE(store_->write(name, "first").has_value());
  ASSERT_TRUE(store_->write(name, "second").has_value());
  EXPECT_EQ(answer_of(store_->read(name)), "second");
  ASSERT_TRUE(store_->remove(name).has_value());
  // A replaced value left behind as a second item would surface here.
  EXPECT_EQ(answer_of(store_->read(name)), kNothingStored);
  EXPECT_EQ(error_of(store_->remove(name)), missing_secret_text(name));
}

TEST_P(SecretStoreTest, AccountsAreApart) {
  const std::string one = account("one");
  const std::string two = account("two");
  ASSERT_TRUE(store_->write(one, "1").has_value());
  ASSERT_TRUE(store_->write(two, "2").has_value());
  EXPECT_EQ(answer_of(store_->read(one)), "1");
  EXPECT_EQ(answer_of(store_->read(two)), "2");
  ASSERT_TRUE(store_->remove(one).has_value());
  EXPECT_EQ(answer_of(store_->read(one)), kNothingStored);
  EXPECT_EQ(answer_of(store_->read(two)), "2");
}

TEST_P(SecretStoreTest, AMissingItemReadsAsNothingStoredAndItsRemoveFailsNamingTheAccount) {
  const std::string name = account("never-written");
  EXPECT_EQ(answer_of(store_->read(name)), kNothingStored);
  const auto removed = store_->remove(name);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(error_of(removed), "no keychain item for " + name);
}

// Each thread keeps its own account and all of them race on a shared one: every read gives
// a value that was written whole, its own account's always the latest.
TEST_P(SecretStoreTest, ThreadsKeepEachAccountsValue) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  const auto value_of = [](int t, int r) {
    return std::to_string(t) + ":" + std::to_string(r) + every_byte_value(300);
  };
  const std::string shared = account("shared");
  std::vector<std::string> own;
  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(account("own" + std::to_string(t)));
    for (int r = 0; r < kRounds; ++r) written.insert(value_of(t, r));
  }
  std::vector<std::vector<std::string>> faults(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const std::string value = value_of(t, r);
          if (!store_->write(own[t], value) || !store_->write(shared, value)) {
            faults[t].push_back("a write failed");
            continue;
          }
          if (answer_of(store_->read(own[t])) != value) faults[t].push_back("own account lost its value");
          if (written.count(answer_of(store_->read(shared))) == 0) faults[t].push_back("shared value not one written");
        }
        if (!store_->remove(own[t])) faults[t].push_back("remove failed");
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], std::vector<std::string>{}) << "thread " << t;
  EXPECT_EQ(written.count(answer_of(store_->read(shared))), 1U);
}

INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreTest, ::testing::Values(kKeyring, kMemory),
                         [](const auto& param_info) { return param_info.param.name; });

class SecretServiceStoreTest : public ::testing::Test, protected StoreFixture {
 protected:
  void SetUp() override { open(keyring_store()); }
  void TearDown() override { close(); }
};

// A name cut at its NUL would address another account's item; D-Bus refuses non-UTF-8.
TEST_F(SecretServiceStoreTest, RefusesAccountNamesTheKeychainCannotHold) {
  const std::string name = account("a");
  ASSERT_TRUE(store_->write(name, "kept").has_value());
  for (const std::string& bad : {name + std::string(1, '\0') + "b", name + "\xff"}) {
    EXPECT_FALSE(store_->write(bad, "other").has_value());
    EXPECT_FALSE(store_->read(bad).has_value());
    EXPECT_FALSE(store_->remove(bad).has_value());
  }
  EXPECT_EQ(answer_of(store_->read(name)), "kept");
}

// The OS keeps 15 bytes of a thread's name and refuses a longer one whole.
TEST_F(SecretServiceStoreTest, TheKeychainThreadCarriesItsName) {
  ASSERT_TRUE(store_->write(account("named"), "x").has_value());
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_TRUE(names.contains("velotra-keychai")) << ::testing::PrintToString(names);
}

TEST_F(SecretServiceStoreTest, ServicesAreApart) {
  const auto other = keyring_store("app.velotra.desktop.other");
  const std::string name = account("item");
  ASSERT_TRUE(store_->write(name, "ours").has_value());
  EXPECT_EQ(answer_of(other->read(name)), kNothingStored);
  ASSERT_TRUE(other->write(name, "theirs").has_value());
  EXPECT_EQ(answer_of(store_->read(name)), "ours");
  ASSERT_TRUE(other->remove(name).has_value());
  EXPECT_EQ(answer_of(store_->read(name)), "ours");
}

// The default collection, locked or unlocked without a prompt. Unlocking goes through
// gnome-keyring's own interface with the login password with-keyring chose.
class DefaultCollection {
 public:
  DefaultCollection() {
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service_ != nullptr) {
      collection_ = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                     nullptr, &error);
    }
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
  }
  DefaultCollection(const DefaultCollection&) = delete;
  DefaultCollection& operator=(const DefaultCollection&) = delete;
  ~DefaultCollection() {
    if (collection_ != nullptr) g_object_unref(collection_);
    if (service_ != nullptr) g_object_unref(service_);
  }

  bool lock() {
    if (collection_ == nullptr) return false;
    GList objects{collection_, nullptr, nullptr};
    GError* error = nullptr;
    const gint locked = secret_service_lock_sync(service_, &objects, nullptr, nullptr, &error);
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    return locked == 1;
  }

  bool unlock() {
    const char* password = std::getenv("VELOTRA_KEYRING_PASSWORD");
    if (collection_ == nullptr || password == nullptr) return false;
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    GVariant* secret = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection_)), secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (error != nullptr) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

 private:
  SecretService* service_ = nullptr;
  SecretCollection* collection_ = nullptr;
};

// Lookup and clear skip a locked item without an error; the store must not take that for
// an empty keychain, and nothing it refuses may change the item.
TEST_F(SecretServiceStoreTest, ALockedKeychainRefusesAndKeepsTheItem) {
  const std::string name = account("item");
  ASSERT_TRUE(store_->write(name, "kept").has_value());
  DefaultCollection collection;
  ASSERT_TRUE(collection.lock());
  const std::string locked = "the keychain item for " + name + " is locked";
  EXPECT_EQ(error_of(store_->read(name)), locked);
  EXPECT_EQ(error_of(store_->remove(name)), locked);
  const auto written = store_->write(name, "other");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(error_of(written), "");
  ASSERT_TRUE(collection.unlock());
  EXPECT_EQ(answer_of(store_->read(name)), "kept");
}

TEST(MemorySecretStore, RefusalsFailWithTheirTextAndChangeNothing) {
  fake::MemorySecretStore store;
  ASSERT_TRUE(store.write("a", "1").has_value());
  store.refuse_reads("read refused");
  store.refuse_writes("write refused");
  store.refuse_removes("remove refused");
  EXPECT_EQ(error_of(store.read("a")), "read refused");
  EXPECT_EQ(error_of(store.write("a", "2")), "write refused");
  EXPECT_EQ(error_of(store.write("b", "2")), "write refused");
  EXPECT_EQ(error_of(store.remove("a")), "remove refused");
  EXPECT_EQ(store.items(), (std::map<std::string, std::string, std::less<>>{{"a", "1"}}));
  store.refuse_reads(std::nullopt);
  EXPECT_EQ(answer_of(store.read("a")), "1");
  EXPECT_EQ(error_of(store.write("a", "2")), "write refused");
}

// Run on a bus without a Secret Service: every call returns the bus's own text, at once
// when nothing can start one, after the bus's activation time-out when a start stalls.
TEST(NoSecretService, EveryCallFailsWithTheBusText) {
  const std::string mode = keyring_mode();
  ASSERT_TRUE(mode == "absent" || mode == "stalled") << "run under testing/with-keyring --absent or --stalled";
  const auto store = secret_service_store("app.velotra.desktop.test");
  const auto read = store->read("cloud-api-token");
  const auto written = store->write("cloud-api-token", "secret-value");
  const auto removed = store->remove("cloud-api-token");
  for (const std::string& text : {error_of(read), error_of(written), error_of(removed)}) {
    EXPECT_NE(text.find("org.freedesktop.secrets"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
  }
  if (mode == "stalled") {
    EXPECT_NE(error_of(read).find("service_start_timeout"), std::string::npos) << error_of(read);
  }
}

// Run on a bus whose Secret Service takes every call and answers none (with-keyring
// --silent): each call fails with the time-out's text at its own deadline, also those that
// wait behind another, and a call after them is held up by none of them.
TEST(SilentSecretService, EveryCallEndsAtItsDeadline) {
  using std::chrono::milliseconds;
  ASSERT_EQ(keyring_mode(), "silent") << "run under testing/with-keyring --silent";
  const SecretDeadlines deadlines{milliseconds(400), milliseconds(900)};
  const auto store = secret_service_store("app.velotra.desktop.test", deadlines);
  // The service alone would keep each call for the bus's 25 s per round trip.
  const milliseconds slack(2'000);
  struct Case {
    const char* what;
    std::function<std::string()> call;
    milliseconds deadline;
  };
  const std::vector<Case> cases = {
      {"read", [&] { return error_of(store->read("cloud-api-token")); }, deadlines.read},
      {"write", [&] { return error_of(store->write("chrome-companion", "secret-value")); }, deadlines.change},
      {"remove", [&] { return error_of(store->remove("cloud-api-token")); }, deadlines.change},
      {"second read", [&] { return error_of(store->read("chrome-companion")); }, deadlines.read},
  };
  for (const bool together : {true, false}) {
    std::vector<std::string> texts(cases.size());
    std::vector<milliseconds> took(cases.size());
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto one = [&, i] {
          const auto start = std::chrono::steady_clock::now();
          texts[i] = cases[i].call();
          took[i] = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
        };
        if (together) {
          threads.emplace_back(one);
        } else {
          one();
        }
      }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string how = std::string(cases[i].what) + (together ? " among others" : " alone");
      EXPECT_EQ(texts[i], secret_timeout_text(cases[i].deadline)) << how;
      EXPECT_LT(took[i], cases[i].deadline + slack) << how;
    }
  }
}

}  // namespace
}  // namespace platform
