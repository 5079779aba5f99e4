#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.hpp"
#include "companion/manager.hpp"

namespace boost::asio {
class io_context;
}

namespace velotra_desktop_lib::companion {

inline constexpr std::string_view kStateLock = "companion state lock";

// The companion's keychain calls that a connection waits for run here, one at a time, never
// on the listener's thread: its timers (handshake deadlines, write deadlines) and the pongs
// of its connections go on while the keychain takes its time.
struct KeychainWorker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool stopping = false;
  bool running = false;  // the thread has not ended
};

// What the keychain's first read of the pairing answered: the record, or, when the keychain
// holds none or none that this process may know, a fresh stand-in; `unknown` holds why a
// failed read leaves the stored pairing unknown.
struct FirstRead {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  std::optional<StoredPairing> pairing;
  std::optional<std::string> unknown;
};

// The companion's state once the keychain's first read has answered. The read runs beside
// start-up, not before the window: whoever locks the state first waits for its answer, as
// everything waited for it when start-up made it, and the state is the same.
class FirstReadState {
 public:
  explicit FirstReadState(std::shared_ptr<FirstRead> read) : read_(std::move(read)), state_(kStateLock) {}

  base::Guarded<CompanionState>::Lock lock() {
    await();
    return state_.lock();
  }

  // Waits for the first read and takes its answer into the state; `known` says whether the
  // keychain said what it holds.
  void await() {
    std::call_once(taken_, [this] {
      std::unique_lock wait(read_->mutex);
      read_->answered.wait(wait, [this] { return read_->done; });
      known_ = !read_->unknown;
      if (read_->pairing) state_.lock()->pairing = std::move(*read_->pairing);
    });
  }

  [[nodiscard]] bool known_at_start() {
    await();
    return known_;
  }

 private:
  std::shared_ptr<FirstRead> read_;
  std::once_flag taken_;
  bool known_ = false;
  base::Guarded<CompanionState> state_;
};

struct CompanionManager::Shared {
  Shared(std::shared_ptr<platform::SecretStore> store, ServerOptions opts, std::shared_ptr<FirstRead> read)
      : secrets(std::move(store)), options(opts), state(std::move(read)) {}
  ~Shared();

  std::shared_ptr<platform::SecretStore> secrets;
  const ServerOptions options;
  FirstReadState state;
  // Over the keychain's pairing item, taken before the state lock and never by a snapshot nor
  // on the listener's thread: a keychain call may wait for as long as its deadline, and the
  // page's commands and the connections' timers must not.
  std::mutex keychain_mutex;
  // Whether the keychain has said what it holds: false after a read that failed other than
  // for a missing item (a time-out, a locked keychain), when the pairing in the state is a
  // stand-in that must not replace the stored one. Read and written under keychain_mutex,
  // once the first read has answered; until a hello or a reset changes it, it is the first
  // read's (`state.known_at_start()`).
  std::optional<bool> pairing_known;

  std::atomic<std::uint16_t> port{0};  // 0 until bound
  std::mutex listener_mutex;           // over the two below
  std::shared_ptr<boost::asio::io_context> io;
  std::thread listener;
  // A refusals' event is waiting on the listener's loop; the refusals after it only count.
  std::atomic<bool> refusal_event_pending{false};
  const std::shared_ptr<KeychainWorker> worker = std::make_shared<KeychainWorker>();
};

// Runs `job` on the companion's keychain thread ("velotra-companion-keychain"), started with
// the first job. Jobs queued once the listener stopped are dropped.
void run_on_keychain_thread(const CompanionManager::Shared& shared, std::function<void()> job);

// The listener thread's body.
void listen(const CompanionManager& manager, const AppHandle& app, const std::shared_ptr<boost::asio::io_context>& io);

// The extension ID an upgrade request's Origin names, or none when the Origin is not an
// extension's.
std::optional<std::string> origin_extension_id(std::string_view origin);

}  // namespace velotra_desktop_lib::companion
