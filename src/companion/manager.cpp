#include "companion/manager.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/thread.hpp"
#include "companion/server.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/secrets.hpp"
#include "platform/uuid.hpp"
#include "velotra_config.hpp"

namespace velotra_desktop_lib::companion {

namespace {

constexpr auto kStoredPairing =
    json::record<StoredPairing>("struct StoredPairing", json::RecordOptions{json::UnknownKeys::Skip, true},
                                json::field("installToken", &StoredPairing::install_token),
                                json::field("extensionId", &StoredPairing::extension_id));

constexpr std::string_view kResetWhileRecording = "녹화를 완료한 뒤 Chrome 확장 연결을 초기화하세요.";

// The system's random source failing leaves nothing sound to pair with.
std::string new_token() {
  auto token = platform::random_token();
  if (!token) {
    std::fprintf(stderr, "no random token for the Chrome companion: %s\n", token.error().c_str());
    std::abort();
  }
  return std::move(*token);
}

// What the keychain holds: a readable record, nothing (no item, or one that is not a record,
// which may be replaced), or a failure that leaves it unknown.
struct Loaded {
  std::optional<StoredPairing> pairing;
  std::optional<std::string> unknown;
};

Loaded read_pairing(platform::SecretStore* secrets) {
  if (secrets == nullptr) return {};
  auto data = secrets->read(kPairingAccount);
  if (!data) return {std::nullopt, std::move(data.error())};
  if (!*data) return {};
  return {read_stored_pairing(**data), std::nullopt};
}

constexpr std::string_view kInstallTokenMismatch = "설치 pairing token이 일치하지 않습니다.";
constexpr std::string_view kUnknownExtension = "등록되지 않은 Chrome extension입니다.";

}  // namespace

std::optional<StoredPairing> read_stored_pairing(std::string_view data) {
  auto doc = json::parse(data);
  if (!doc) return std::nullopt;
  auto pairing = kStoredPairing.read(doc->root());
  if (!pairing) return std::nullopt;
  return std::move(*pairing);
}

std::optional<std::string_view> hello_refusal(const StoredPairing& pairing, std::string_view install_token,
                                              std::string_view extension_id, bool binding) {
  if (!tokens_equal(install_token, pairing.install_token)) return kInstallTokenMismatch;
  if (pairing.extension_id ? *pairing.extension_id != extension_id : !binding) return kUnknownExtension;
  return std::nullopt;
}

std::string write_stored_pairing(const StoredPairing& pairing) {
  std::string out;
  json::Writer writer(out);
  kStoredPairing.write(writer, pairing);
  return out;
}

constexpr auto kCompanionSnapshot = json::record<CompanionSnapshot>(
    "struct CompanionSnapshot", json::RecordOptions{.omit_absent = true}, json::field("port", &CompanionSnapshot::port),
    json::field("loopbackOnly", &CompanionSnapshot::loopback_only),
    json::field("serverRunning", &CompanionSnapshot::server_running), json::field("paired", &CompanionSnapshot::paired),
    json::field("connected", &CompanionSnapshot::connected), json::field("recording", &CompanionSnapshot::recording),
    json::field("sessionId", &CompanionSnapshot::session_id),
    json::field("pairingCode", &CompanionSnapshot::pairing_code),
    json::field("acceptedEvents", &CompanionSnapshot::accepted_events),
    json::field("rejectedEvents", &CompanionSnapshot::rejected_events),
    json::field("lastError", &CompanionSnapshot::last_error));

void write_json(json::Writer& out, const CompanionSnapshot& s) { kCompanionSnapshot.write(out, s); }

namespace {

// Lets the keychain thread end once its job, if any, has: nothing waits on it.
void stop_worker(KeychainWorker& worker) {
  {
    const std::scoped_lock lock(worker.mutex);
    worker.stopping = true;
    worker.jobs.clear();
  }
  worker.changed.notify_all();
}

// Starts a detached keychain thread; the companion cannot work without one.
template <typename F>
void start_keychain_thread(std::string name, F&& body) {
  auto thread = base::spawn_named(std::move(name), std::forward<F>(body));
  if (!thread) {
    std::fprintf(stderr, "failed to start the Chrome companion's keychain thread: %s\n", thread.error().c_str());
    std::abort();
  }
  thread->detach();
}

}  // namespace

void run_on_keychain_thread(const CompanionManager::Shared& shared, std::function<void()> job) {
  const std::shared_ptr<KeychainWorker> worker = shared.worker;
  {
    const std::scoped_lock lock(worker->mutex);
    if (worker->stopping) return;
    worker->jobs.push_back(std::move(job));
    if (!worker->running) {
      // Detached and holding only the queue: a keychain call may outlast the listener by its
      // deadline, and the app's exit must not wait for it (as the runtime's lanes do not).
      start_keychain_thread("velotra-companion-keychain", [worker] {
        std::unique_lock queue(worker->mutex);
        for (;;) {
          worker->changed.wait(queue, [&] { return worker->stopping || !worker->jobs.empty(); });
          if (worker->stopping) break;
          std::function<void()> next = std::move(worker->jobs.front());
          worker->jobs.pop_front();
          queue.unlock();
          next();
          // What the job held (the manager too) goes here, with no lock held.
          next = nullptr;
          queue.lock();
        }
        worker->running = false;
        worker->changed.notify_all();
      });
      worker->running = true;
    }
  }
  worker->changed.notify_all();
}

CompanionManager::Shared::~Shared() {
  stop_worker(*worker);
  // The listener holds a handle, so the last one goes with it, on its own thread.
  if (listener.joinable()) {
    if (listener.get_id() == std::this_thread::get_id()) {
      listener.detach();
    } else {
      if (io) io->stop();
      listener.join();
    }
  }
}

CompanionManager::CompanionManager() : CompanionManager(keychain_store()) {}

std::shared_ptr<platform::SecretStore> CompanionManager::keychain_store() {
  // The pairing is read as the app starts, beside its window, and again only at a hello.
  return platform::secret_service_store(std::string(velotra_config::kIdentifier),
                                        {.read = platform::kStartupReadDeadline});
}

CompanionManager::CompanionManager(std::shared_ptr<platform::SecretStore> secrets, ServerOptions options) {
  auto read = std::make_shared<FirstRead>();
  shared_ = std::make_shared<Shared>(secrets, options, read);
  // Detached and holding only the store and the answer's place: the manager may go first,
  // and nothing but the first lock of the state waits for it. The stand-in's token is made
  // here too: the random source's first use costs start-up a few milliseconds.
  start_keychain_thread("velotra-companion-first-read", [secrets = std::move(secrets), read] {
    Loaded loaded = read_pairing(secrets.get());
    if (!loaded.pairing) loaded.pairing = StoredPairing{new_token(), std::nullopt};
    {
      const std::scoped_lock lock(read->mutex);
      read->pairing = std::move(loaded.pairing);
      read->unknown = std::move(loaded.unknown);
      read->done = true;
    }
    read->answered.notify_all();
  });
}

void CompanionManager::begin_capture(std::string session_id) const {
  auto state = shared_->state.lock();
  state->active_session = ActiveCompanionSession{std::move(session_id), new_token()};
  state->accepted_events = 0;
  state->rejected_events = 0;
  state->last_error.reset();
}

void CompanionManager::end_capture() const {
  auto state = shared_->state.lock();
  state->active_session.reset();
  state->connected = false;
}

CompanionSnapshot CompanionManager::snapshot() const {
  auto state = shared_->state.lock();
  CompanionSnapshot s;
  s.server_running = state->server_running;
  s.paired = state->pairing.extension_id.has_value();
  s.connected = state->connected;
  s.recording = state->active_session.has_value();
  if (state->active_session) s.session_id = state->active_session->session_id;
  if (!state->pairing.extension_id) s.pairing_code = state->pairing.install_token;
  s.accepted_events = state->accepted_events;
  s.rejected_events = state->rejected_events;
  s.last_error = state->last_error;
  return s;
}

void CompanionManager::emit(const AppHandle& app) const {
  if (app) app->emit(kCompanionUpdated, json::to_compact(snapshot()));
}

base::Result<CompanionSnapshot, std::string> CompanionManager::reset_pairing(const AppHandle& app) const {
  // Refused at once, without waiting for the keychain (but for its first read).
  if (shared_->state.lock()->active_session) return base::fail(std::string(kResetWhileRecording));
  // A hello binding the old record must not store it over this one.
  const std::scoped_lock keychain(shared_->keychain_mutex);
  // A recording may have started while a hello held the keychain.
  if (shared_->state.lock()->active_session) return base::fail(std::string(kResetWhileRecording));
  StoredPairing fresh{new_token(), std::nullopt};
  if (auto written = write_pairing(fresh); !written) return base::fail(std::move(written.error()));
  std::optional<StoredPairing> kept;
  {
    auto state = shared_->state.lock();
    if (state->active_session) {
      kept = state->pairing;
    } else {
      state->pairing = std::move(fresh);
      state->connected = false;
      state->accepted_events = 0;
      state->rejected_events = 0;
      state->last_error.reset();
    }
  }
  if (kept) {
    // A recording started while the record was written: it goes on with the pairing it has,
    // which the keychain gets back. Failing that, the keychain holds what this process does
    // not, as after a read that failed.
    shared_->pairing_known = write_pairing(*kept).has_value();
    return base::fail(std::string(kResetWhileRecording));
  }
  shared_->pairing_known = true;
  emit(app);
  return snapshot();
}

void CompanionManager::fail(const AppHandle& app, std::string message) const {
  shared_->state.lock()->last_error = std::move(message);
  emit(app);
}

void CompanionManager::reject(const AppHandle& app, std::string message) const {
  {
    auto state = shared_->state.lock();
    state->rejected_events += 1;
    state->last_error = std::move(message);
  }
  emit_refusals(app);
}

void CompanionManager::emit_refusals(const AppHandle& app) const {
  // The page draws at most one of them a frame.
  constexpr auto kRefusalsEvery = std::chrono::milliseconds(16);
  if (shared_->refusal_event_pending.exchange(true)) return;
  std::shared_ptr<boost::asio::io_context> io;
  {
    std::lock_guard lock(shared_->listener_mutex);
    io = shared_->io;
  }
  if (!io) {
    shared_->refusal_event_pending = false;
    emit(app);
    return;
  }
  // A timer of its own, touched by nothing else; it goes with its handler.
  auto timer = std::make_shared<boost::asio::steady_timer>(*io, kRefusalsEvery);
  timer->async_wait([timer, weak = std::weak_ptr<Shared>(shared_), app](const boost::system::error_code&) {
    auto shared = weak.lock();
    if (!shared) return;
    // Cleared before the snapshot: a refusal made while it is taken gets an event of its own.
    shared->refusal_event_pending = false;
    CompanionManager(std::move(shared)).emit(app);
  });
}

base::Result<void, std::string> CompanionManager::write_pairing(const StoredPairing& pairing) const {
  if (!shared_->secrets) return base::fail(std::string("no keychain"));
  auto written = shared_->secrets->write(kPairingAccount, write_stored_pairing(pairing));
  if (!written) return base::fail(std::move(written.error()));
  return {};
}

std::optional<std::string> CompanionManager::bind_on_hello(const std::string& extension_id,
                                                           std::string_view install_token) const {
  // Held across the keychain calls, so a reset and a hello store their records in the order
  // they bind them; the state lock is not.
  const bool known_at_start = shared_->state.known_at_start();
  const std::scoped_lock keychain(shared_->keychain_mutex);
  Loaded late;
  if (!shared_->pairing_known.value_or(known_at_start) && !shared_->state.lock()->pairing.extension_id) {
    late = read_pairing(shared_->secrets.get());
    if (!late.unknown) shared_->pairing_known = true;
  }
  std::optional<StoredPairing> to_store;
  {
    auto state = shared_->state.lock();
    // What the keychain held all along is the pairing; the hello must match it.
    if (late.pairing) state->pairing = std::move(*late.pairing);
    if (auto refused = hello_refusal(state->pairing, install_token, extension_id, true)) return std::string(*refused);
    if (!state->pairing.extension_id) {
      state->pairing.extension_id = extension_id;
      if (late.unknown) {
        state->last_error = std::move(late.unknown);
      } else {
        to_store = state->pairing;
      }
    }
  }
  if (to_store) {
    if (auto written = write_pairing(*to_store); !written) shared_->state.lock()->last_error = written.error();
  }
  return std::nullopt;
}

void CompanionManager::start_server(const AppHandle& app) const {
  if (!shared_->options.listen) return;
  std::lock_guard lock(shared_->listener_mutex);
  if (shared_->listener.joinable()) return;
  {
    const std::scoped_lock worker(shared_->worker->mutex);
    shared_->worker->stopping = false;
  }
  auto io = std::make_shared<boost::asio::io_context>(1);
  shared_->io = io;
  try {
    shared_->listener = std::thread([manager = *this, app, io] {
      // Cut to the 15 bytes a thread name may have.
      pthread_setname_np(pthread_self(), "velotra-chrome-");
      listen(manager, app, io);
    });
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to start Chrome companion listener\n");
    std::abort();
  }
}

std::optional<std::uint16_t> CompanionManager::bound_port() const {
  const std::uint16_t port = shared_->port.load();
  if (port == 0) return std::nullopt;
  return port;
}

void CompanionManager::stop_server() const {
  stop_worker(*shared_->worker);
  std::thread listener;
  std::shared_ptr<boost::asio::io_context> io;
  {
    std::lock_guard lock(shared_->listener_mutex);
    if (!shared_->listener.joinable()) return;
    shared_->io->stop();
    listener = std::move(shared_->listener);
    io = std::move(shared_->io);
  }
  listener.join();
  // Its pending handlers hold connections, and those hold this manager.
  io.reset();
  shared_->port = 0;
  // A refusals' event that never ran: later refusals are sent at once.
  shared_->refusal_event_pending = false;
}

}  // namespace velotra_desktop_lib::companion
