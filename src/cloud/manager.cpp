/*
 * Keeps the desktop app's cloud connection state behind one lock that every copy of the manager
 * shares through `Shared`. Pairing runs in three steps: `begin_connection` makes a random state,
 * marks the link as waiting for the browser and opens the service's connect page.
 * `accept_deep_link` then either records an import target or checks the pairing callback against
 * that pending state. `run_exchange`, on a spawned task, trades the code for a credential and
 * stores it. `snapshot` lifts a disconnected state to connected from a stored credential,
 * `disconnect` deletes it, and most state changes emit `kConnectionUpdated` with the snapshot as
 * compact JSON.
 */
#include "cloud/manager.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/guarded.hpp"
#include "cloud/credential.hpp"
#include "cloud/deep_link.hpp"
#include "cloud/pairing.hpp"
#include "json/writer.hpp"
#include "platform/opener.hpp"
#include "platform/secrets.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::cloud {

// Held through a shared pointer, so a copied manager, such as the one `accept_deep_link` hands to
// the spawned exchange, reads and changes the same state and launch record.
struct DesktopCloudManager::Shared {
  Shared(CloudConfig c, std::shared_ptr<platform::SecretStore> s, std::shared_ptr<platform::Opener> o)
      : config(std::move(c)), secrets(std::move(s)), opener(std::move(o)) {}
  const CloudConfig config;
  const std::shared_ptr<platform::SecretStore> secrets;
  const std::shared_ptr<platform::Opener> opener;
  base::Guarded<ConnectionState> state{"cloud connection lock"};
  // The id of the thread inside a `Held`, or the default id when no thread is; `lock_held_here`
  // compares it with the calling thread.
  std::atomic<std::thread::id> holder{};
  // Counts the disconnects and stored credentials, under the state lock: a snapshot lifts
  // the status only with a credential read while none of them happened.
  std::uint64_t credential_changes = 0;

  // The last browser launch. Taken before the state lock, never after it.
  struct Launch {
    // Taken from `launches`, so a caller that waited can tell whether the launch it now sees is
    // the one it waited for or a newer one.
    std::uint64_t id = 0;
    std::string state;
    std::chrono::steady_clock::time_point ended;
    bool running = false;
    std::optional<CloudError> error;
  };
  std::mutex launch_mutex;
  std::condition_variable launch_ended;
  std::optional<Launch> launch;
  std::uint64_t launches = 0;
};

// The lock together with a note of who holds it.
class DesktopCloudManager::Held {
 public:
  // `lock_` is declared before `holder_`, so the lock is already taken when the holder is written.
  explicit Held(Shared& shared) : lock_(shared.state.lock()), holder_(shared.holder) {
    holder_.store(std::this_thread::get_id());
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // An unwinding holder still poisons the lock (through lock_).
  ~Held() {
    if (held_) holder_.store(std::thread::id{});
  }
  ConnectionState* operator->() const { return &*lock_; }
  ConnectionState& operator*() const { return *lock_; }
  // The holder is cleared before unlocking, and `held_` is cleared so the destructor does not
  // later overwrite an id that another thread stored after taking the lock.
  void release() {
    holder_.store(std::thread::id{});
    held_ = false;
    lock_.unlock();
  }

 private:
  base::Guarded<ConnectionState>::Lock lock_;
  std::atomic<std::thread::id>& holder_;
  bool held_ = true;
};

DesktopCloudManager::DesktopCloudManager(CloudConfig config, std::shared_ptr<platform::SecretStore> secrets,
                                         std::shared_ptr<platform::Opener> opener)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(secrets), std::move(opener))) {}

const CloudConfig& DesktopCloudManager::config() const { return shared_->config; }

platform::SecretStore& DesktopCloudManager::secrets() const { return *shared_->secrets; }

bool DesktopCloudManager::lock_held_here() const { return shared_->holder.load() == std::this_thread::get_id(); }

DesktopConnectionSnapshot DesktopCloudManager::snapshot() const {
  std::uint64_t changes = 0;
  {
    Held state(*shared_);
    if (state->status != ConnectionStatus::Disconnected) return snapshot_from(*state, shared_->config.service_origin);
    // The count is kept so that a change made while the keychain is read can be seen afterwards.
    changes = shared_->credential_changes;
  }
  // Without the lock: the keychain may take as long as its deadline, and the deep links (on
  // the main thread) and the other commands take the lock meanwhile.
  auto credential = read_credential(*shared_->secrets, shared_->config);
  Held state(*shared_);
  // For example, with the count at 3 when the read starts, a disconnect during the read makes it
  // 4, so the credential just read is dropped and the state stays Disconnected.
  if (credential && state->status == ConnectionStatus::Disconnected && shared_->credential_changes == changes) {
    state->status = ConnectionStatus::Connected;
    state->prefix = std::move(credential->prefix);
  }
  return snapshot_from(*state, shared_->config.service_origin);
}

base::Result<DesktopConnectionSnapshot, CloudError> DesktopCloudManager::begin_connection() const {
  // One browser launch at a time: a call while one runs waits for it and shares its outcome;
  // one soon after it, while its page is still pending, is answered from it.
  std::unique_lock launching(shared_->launch_mutex);
  if (shared_->launch && shared_->launch->running) {
    const std::uint64_t id = shared_->launch->id;
    // The wait lets go of the launch mutex; it ends when the launch finishes or a newer launch
    // with another id has replaced it.
    shared_->launch_ended.wait(launching, [&] { return !shared_->launch->running || shared_->launch->id != id; });
    // A waiter gets the failure of the launch it waited for; after a success it goes on to the
    // reuse check below.
    if (shared_->launch->id == id && shared_->launch->error) return base::fail(*shared_->launch->error);
  }
  if (shared_->launch && !shared_->launch->error &&
      std::chrono::steady_clock::now() - shared_->launch->ended < shared_->config.browser_launch_window) {
    Held state(*shared_);
    // Reused only while the state still waits for this very launch's pairing state; otherwise a
    // fresh launch follows.
    if (state->status == ConnectionStatus::WaitingForBrowser && state->pending_state == shared_->launch->state) {
      return snapshot_from(*state, shared_->config.service_origin);
    }
  }

  // Made under the launch mutex but before the state lock, keeping the order that `Launch`
  // requires.
  auto pairing_state = platform::random_token();
  if (!pairing_state) return base::fail(CloudError::io(std::move(pairing_state.error())));
  {
    Held state(*shared_);
    state->status = ConnectionStatus::WaitingForBrowser;
    state->pending_state = *pairing_state;
    state->last_error.reset();
  }
  const std::uint64_t id = ++shared_->launches;
  // Recorded as running before the mutex is let go, so a caller arriving during `open_url` waits
  // instead of launching again.
  shared_->launch = Shared::Launch{id, *pairing_state, {}, true, std::nullopt};
  launching.unlock();

  const std::string url = shared_->config.service_origin + "/desktop/connect?state=" + *pairing_state;
  // No lock is held here, so a slow opener holds up neither deep links nor other commands.
  auto opened = shared_->opener->open_url(url);

  launching.lock();
  shared_->launch->running = false;
  shared_->launch->ended = std::chrono::steady_clock::now();
  if (!opened) shared_->launch->error = CloudError::io(std::move(opened.error()));
  shared_->launch_ended.notify_all();
  // The error goes to this caller and to every caller that waited on this launch id.
  if (shared_->launch->error) return base::fail(*shared_->launch->error);
  launching.unlock();
  return snapshot();
}

base::Result<CloudUploadSnapshot, CloudError> DesktopCloudManager::upload(const UploadPlace& place,
                                                                          std::string_view directory,
                                                                          const CloudUploadCommands& commands) const {
  // The upload runs without the state lock; the import target and expected revision are cleared
  // only after a successful upload.
  auto done = run_upload(shared_->config, *shared_->secrets, place, directory, commands);
  if (!done) return done;
  Held state(*shared_);
  state->target_project_id.reset();
  state->expected_revision.reset();
  return done;
}

base::Result<DesktopConnectionSnapshot, CloudError> DesktopCloudManager::disconnect() const {
  // Deleted only once read: nothing stored needs no delete, and a keychain that cannot read
  // the item would refuse its delete too. The link is left either way.
  if (auto stored = shared_->secrets->read(kCredentialAccount); stored && *stored) {
    if (auto removed = shared_->secrets->remove(kCredentialAccount); !removed) {
      return base::fail(CloudError::io(std::move(removed.error())));
    }
  }
  Held state(*shared_);
  *state = ConnectionState{};
  // Makes any `snapshot` whose keychain read is in flight discard what it read.
  ++shared_->credential_changes;
  return snapshot_from(*state, shared_->config.service_origin);
}

void DesktopCloudManager::fail_and_emit(const AppHandle& app, std::string message) const {
  Held state(*shared_);
  state->status = ConnectionStatus::Failed;
  state->last_error = std::move(message);
  // The emitted snapshot is taken under the same lock that set the failure.
  app->emit(kConnectionUpdated, json::to_compact(snapshot_from(*state, shared_->config.service_origin)));
}

void DesktopCloudManager::accept_deep_link(const AppHandle& app, std::string_view url) const {
  if (auto target = parse_import_target(url)) {
    Held state(*shared_);
    state->target_project_id = std::move(target->project_id);
    state->expected_revision = target->expected_revision;
    state->last_error.reset();
    const DesktopConnectionSnapshot snapshot = snapshot_from(*state, shared_->config.service_origin);
    // Let go before the emit and the window call, so neither runs with the state lock held.
    state.release();
    app->emit(kConnectionUpdated, json::to_compact(snapshot));
    app->show_main_window();
    return;
  }

  auto callback = read_pairing_callback(url, shared_->config.pairing_code_prefix);
  if (!callback) {
    fail_and_emit(app, std::move(callback.error()));
    return;
  }
  {
    Held state(*shared_);
    // With no pending state, as after `disconnect` or a finished callback, any callback state
    // differs and is refused.
    if (state->pending_state != callback->state) {
      // `fail_and_emit` takes the state lock itself, so this hold is let go first.
      state.release();
      fail_and_emit(app, std::string(kStateMismatch));
      return;
    }
    // Cleared at once, so the same callback delivered again finds no pending state and fails as a
    // mismatch.
    state->pending_state.reset();
    state->status = ConnectionStatus::Exchanging;
    state->last_error.reset();
    app->emit(kConnectionUpdated, json::to_compact(snapshot_from(*state, shared_->config.service_origin)));
  }
  // The task captures a copy of the manager and the moved code, so the exchange runs off the
  // thread that delivered the deep link.
  app->spawn([self = *this, app, code = std::move(callback->code)] { self.run_exchange(app, code); });
}

void DesktopCloudManager::run_exchange(const AppHandle& app, const std::string& code) const {
  // The network exchange and the keychain write both happen with no lock held.
  auto credential = exchange_pairing_code(shared_->config, code);
  if (!credential) {
    fail_and_emit(app, std::move(credential.error()));
    return;
  }
  if (auto written = write_credential(*shared_->secrets, *credential); !written) {
    fail_and_emit(app, std::move(written.error().message));
    return;
  }
  Held state(*shared_);
  // Counted as a stored credential, so a `snapshot` whose keychain read overlaps this exchange
  // does not apply what it read over this result.
  ++shared_->credential_changes;
  state->status = ConnectionStatus::Connected;
  state->prefix = std::move(credential->prefix);
  state->last_error.reset();
  app->emit(kConnectionUpdated, json::to_compact(snapshot_from(*state, shared_->config.service_origin)));
}

}  // namespace velotra_desktop_lib::cloud
