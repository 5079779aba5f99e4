#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"

namespace platform {
namespace {

// Stored values are JSON text; the Secret Service keeps them as bytes either way.
constexpr const char* kContentType = "text/plain";

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "app.velotra.desktop.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

// One call at a time: a locked keychain then asks the user once, not once per waiting
// caller, and libsecret before 0.20.4 raced on its crypto set-up. Keychain calls are rare.
std::mutex& keychain_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// The error's text, as the Secret Service or the bus gave it; frees the error.
std::string take_message(GError* raw) {
  const std::unique_ptr<GError, ErrorFree> error(raw);
  return error->message;
}

// D-Bus strings must be UTF-8, and a NUL would silently cut the name short and address
// another item.
bool holdable(std::string_view name) { return name.find('\0') == std::string_view::npos && base::is_valid_utf8(name); }

// An item's attributes; the table points into the strings it holds.
class Attributes {
 public:
  Attributes(const std::string& service, std::string_view account)
      : service_(service), account_(account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() = default;

  [[nodiscard]] GHashTable* table() const { return table_.get(); }
  [[nodiscard]] const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
  std::unique_ptr<GHashTable, TableUnref> table_;
};

// Lookup and clear pass over an item they could not unlock as if it were not there; a
// locked keychain must not read as an empty one. Called with the keychain lock held.
std::string absent(const Attributes& names) {
  GError* error = nullptr;
  const std::unique_ptr<SecretService, ObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (error != nullptr) return take_message(error);
  const std::unique_ptr<GList, ListFree> items(
      secret_service_search_sync(service.get(), &schema(), names.table(), SECRET_SEARCH_ALL, nullptr, &error));
  if (error != nullptr) return take_message(error);
  for (const GList* item = items.get(); item != nullptr; item = item->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(item->data)) != FALSE) {
      return "the keychain item for " + names.account() + " is locked";
    }
  }
  return missing_secret_text(names.account());
}

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Result<std::string> read(std::string_view account) override {
    if (auto refused = refuse(account); !refused) return base::fail(std::move(refused.error()));
    const Attributes names(service_, account);
    const std::scoped_lock lock(keychain_mutex());
    GError* error = nullptr;
    const std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(&schema(), names.table(), nullptr, &error));
    if (error != nullptr) return base::fail(take_message(error));
    if (value == nullptr) return base::fail(absent(names));
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  Result<void> write(std::string_view account, std::string_view secret) override {
    if (auto refused = refuse(account); !refused) return base::fail(std::move(refused.error()));
    const Attributes names(service_, account);
    const std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), kContentType));
    const std::string label = service_ + ": " + names.account();
    const std::scoped_lock lock(keychain_mutex());
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(&schema(), names.table(), SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), value.get(), nullptr, &error);
    if (error != nullptr) return base::fail(take_message(error));
    if (stored == FALSE) return base::fail("the keychain did not store " + names.account());
    return {};
  }

  Result<void> remove(std::string_view account) override {
    if (auto refused = refuse(account); !refused) return base::fail(std::move(refused.error()));
    const Attributes names(service_, account);
    const std::scoped_lock lock(keychain_mutex());
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(&schema(), names.table(), nullptr, &error);
    if (error != nullptr) return base::fail(take_message(error));
    if (removed == FALSE) return base::fail(absent(names));
    return {};
  }

 private:
  [[nodiscard]] Result<void> refuse(std::string_view account) const {
    if (!holdable(service_)) return base::fail(std::string("the keychain service name must be UTF-8 text without NUL"));
    if (!holdable(account)) return base::fail(std::string("the keychain account name must be UTF-8 text without NUL"));
    return {};
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

std::string missing_secret_text(std::string_view account) {
  std::string text = "no keychain item for ";
  text += account;
  return text;
}

}  // namespace platform
