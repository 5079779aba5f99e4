#include "platform/secrets.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
// A call's outcome: the item's bytes (empty for a write or a delete that went through), no
// item, or a failure.
using Answer = Result<std::optional<std::string>>;

// Stored values are JSON text; the Secret Service keeps them as bytes either way.
constexpr const char* kContentType = "text/plain";
// A call past its deadline is cancelled on the keychain thread, which answers its caller at
// once; the caller gives up on that thread this much later in any case.
constexpr std::chrono::milliseconds kBackstop{1'000};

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

// One keychain call. It starts and ends on the keychain thread; its caller takes the first
// outcome, the service's or the deadline's.
struct Call {
  std::function<void(const std::shared_ptr<Call>&)> start;
  Clock::time_point deadline;
  std::chrono::milliseconds allowed{};
  std::shared_ptr<const Attributes> names;
  const std::unique_ptr<GCancellable, ObjectUnref> cancellable{g_cancellable_new()};
  // The keychain thread's alone.
  bool started = false;
  int restarts = 0;
  GSource* timer = nullptr;
  // Shared with the caller.
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Answer> outcome;

  void settle(Answer result) {
    {
      const std::scoped_lock lock(mutex);
      if (outcome) return;
      outcome = std::move(result);
    }
    ended.notify_all();
  }
};
using CallPtr = std::shared_ptr<Call>;

// The one thread that talks to the Secret Service, through libsecret's asynchronous calls on
// a context of its own, so that it never blocks and can always cancel a call at its
// deadline. Calls run one at a time: a locked keychain then asks the user once, not once per
// waiting caller.
class KeychainThread {
 public:
  static KeychainThread& instance() {
    // Never destroyed: a call the service never ends may still be in flight at exit, and
    // nothing may wait for it then.
    static KeychainThread* const thread = new KeychainThread();
    return *thread;
  }

  Answer run(const CallPtr& call) {
    call->deadline = Clock::now() + call->allowed;
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &KeychainThread::on_submitted, new CallPtr(call),
                               &KeychainThread::drop_call);
    std::unique_lock lock(call->mutex);
    if (!call->ended.wait_until(lock, call->deadline + kBackstop, [&] { return call->outcome.has_value(); })) {
      return base::fail(secret_timeout_text(call->allowed));
    }
    return std::move(*call->outcome);
  }

  // The call's own outcome, on the keychain thread; the next call may start.
  void finish(const CallPtr& call, Answer result) {
    call->settle(std::move(result));
    stop_timer(*call);
    if (current_ == call) {
      current_.reset();
      start_next();
    }
  }

 private:
  KeychainThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    auto thread = base::spawn_named("velotra-keychain", [this] {
      // The bus connection is shared by every call; set up under a call's cancellable, its
      // cancellation at that call's deadline would fail the calls after it. The bus itself
      // answers at once, whatever the Secret Service on it does.
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
    });
    if (!thread) {
      std::fprintf(stderr, "failed to start the keychain thread: %s\n", thread.error().c_str());
      std::abort();
    }
    thread_ = std::move(*thread);
  }

  static void drop_call(gpointer data) { delete static_cast<CallPtr*>(data); }

  static gboolean on_submitted(gpointer data) {
    instance().submitted(*static_cast<CallPtr*>(data));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_deadline(gpointer data) {
    instance().expired(*static_cast<CallPtr*>(data));
    return G_SOURCE_REMOVE;
  }

  void submitted(const CallPtr& call) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(call->deadline - Clock::now());
    call->timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, left.count())));
    g_source_set_callback(call->timer, &KeychainThread::on_deadline, new CallPtr(call), &KeychainThread::drop_call);
    g_source_attach(call->timer, context_);
    queue_.push_back(call);
    start_next();
  }

  // The caller is answered now; a call in flight is cancelled (libsecret dismisses its
  // prompt) and holds its place until the service or the bus lets it go.
  void expired(const CallPtr& call) {
    stop_timer(*call);
    call->settle(base::fail(secret_timeout_text(call->allowed)));
    if (call->started) g_cancellable_cancel(call->cancellable.get());
    std::erase(queue_, call);
  }

  static void stop_timer(Call& call) {
    if (call.timer == nullptr) return;
    g_source_destroy(call.timer);
    g_source_unref(call.timer);
    call.timer = nullptr;
  }

  void start_next() {
    while (!current_ && !queue_.empty()) {
      CallPtr next = std::move(queue_.front());
      queue_.pop_front();
      current_ = next;
      next->started = true;
      next->start(next);
    }
  }

  GMainContext* const context_;
  GMainLoop* const loop_;
  GDBusConnection* bus_ = nullptr;  // held for the process's life
  std::jthread thread_;             // never joined: the instance is never destroyed
  // The keychain thread's alone.
  CallPtr current_;
  std::deque<CallPtr> queue_;
};

// A step's continuation owns its call until the next step or the end.
CallPtr* hand_on(const CallPtr& call) { return new CallPtr(call); }
CallPtr take(gpointer data) {
  const std::unique_ptr<CallPtr> held(static_cast<CallPtr*>(data));
  return *held;
}
void finish(const CallPtr& call, Answer result) { KeychainThread::instance().finish(call, std::move(result)); }

// Ends the call with the error, if any. libsecret shares the set-up of its connection
// between calls, so a call may be handed the cancellation of one before it that reached its
// deadline: that call starts again, within its own deadline.
bool failed(const CallPtr& call, GError* error) {
  if (error == nullptr) return false;
  constexpr int kRestarts = 3;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE &&
      g_cancellable_is_cancelled(call->cancellable.get()) == FALSE && call->restarts < kRestarts) {
    g_error_free(error);
    ++call->restarts;
    call->start(call);
    return true;
  }
  finish(call, base::fail(take_message(error)));
  return true;
}

// Lookup and clear pass over an item they could not unlock as if it were not there; a
// locked keychain must not read as an empty one.
void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  const CallPtr call = take(data);
  GError* error = nullptr;
  const std::unique_ptr<GList, ListFree> items(secret_service_search_finish(SECRET_SERVICE(source), result, &error));
  if (failed(call, error)) return;
  for (const GList* item = items.get(); item != nullptr; item = item->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(item->data)) != FALSE) {
      return finish(call, base::fail("the keychain item for " + call->names->account() + " is locked"));
    }
  }
  finish(call, std::nullopt);
}

void on_service(GObject*, GAsyncResult* result, gpointer data) {
  const CallPtr call = take(data);
  GError* error = nullptr;
  const std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_finish(result, &error));
  if (failed(call, error)) return;
  secret_service_search(service.get(), &schema(), call->names->table(), SECRET_SEARCH_ALL, call->cancellable.get(),
                        &on_searched, hand_on(call));
}

void find_why_absent(const CallPtr& call) {
  secret_service_get(SECRET_SERVICE_NONE, call->cancellable.get(), &on_service, hand_on(call));
}

void on_looked_up(GObject*, GAsyncResult* result, gpointer data) {
  const CallPtr call = take(data);
  GError* error = nullptr;
  const std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_finish(result, &error));
  if (failed(call, error)) return;
  if (value == nullptr) return find_why_absent(call);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  finish(call, std::string(bytes, length));
}

void on_stored(GObject*, GAsyncResult* result, gpointer data) {
  const CallPtr call = take(data);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(result, &error);
  if (failed(call, error)) return;
  if (stored == FALSE) return finish(call, base::fail("the keychain did not store " + call->names->account()));
  finish(call, std::string());
}

void on_cleared(GObject*, GAsyncResult* result, gpointer data) {
  const CallPtr call = take(data);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_finish(result, &error);
  if (failed(call, error)) return;
  if (removed == FALSE) return find_why_absent(call);
  finish(call, std::string());
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, SecretDeadlines deadlines)
      : service_(std::move(service)), deadlines_(deadlines) {}

  Result<std::optional<std::string>> read(std::string_view account) override {
    return run(account, deadlines_.read, [](const CallPtr& call) {
      secret_password_lookupv(&schema(), call->names->table(), call->cancellable.get(), &on_looked_up, hand_on(call));
    });
  }

  Result<void> write(std::string_view account, std::string_view secret) override {
    std::string label = service_ + ": ";
    label += account;
    auto written =
        run(account, deadlines_.change, [secret = std::string(secret), label = std::move(label)](const CallPtr& call) {
          const std::unique_ptr<SecretValue, ValueUnref> value(
              secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
          secret_password_storev_binary(&schema(), call->names->table(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        value.get(), call->cancellable.get(), &on_stored, hand_on(call));
        });
    if (!written) return base::fail(std::move(written.error()));
    return {};
  }

  Result<void> remove(std::string_view account) override {
    auto removed = run(account, deadlines_.change, [](const CallPtr& call) {
      secret_password_clearv(&schema(), call->names->table(), call->cancellable.get(), &on_cleared, hand_on(call));
    });
    if (!removed) return base::fail(std::move(removed.error()));
    if (!*removed) return base::fail(missing_secret_text(account));
    return {};
  }

 private:
  Answer run(std::string_view account, std::chrono::milliseconds allowed,
             std::function<void(const CallPtr&)> start) const {
    if (!holdable(service_)) return base::fail(std::string("the keychain service name must be UTF-8 text without NUL"));
    if (!holdable(account)) return base::fail(std::string("the keychain account name must be UTF-8 text without NUL"));
    auto call = std::make_shared<Call>();
    call->start = std::move(start);
    call->allowed = allowed;
    call->names = std::make_shared<const Attributes>(service_, account);
    return KeychainThread::instance().run(call);
  }

  std::string service_;
  SecretDeadlines deadlines_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store(std::string service, SecretDeadlines deadlines) {
  return std::make_shared<SecretServiceStore>(std::move(service), deadlines);
}

std::string missing_secret_text(std::string_view account) {
  std::string text = "no keychain item for ";
  text += account;
  return text;
}

std::string secret_timeout_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0)
    return fmt::format("the keychain did not answer within {} s", deadline.count() / 1000);
  return fmt::format("the keychain did not answer within {} ms", deadline.count());
}

}  // namespace platform
