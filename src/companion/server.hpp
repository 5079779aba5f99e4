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

struct CompanionManager::Shared {
  Shared(std::shared_ptr<platform::SecretStore> store, ServerOptions opts, StoredPairing pairing, bool known)
      : secrets(std::move(store)),
        options(opts),
        state(kStateLock, initial_state(std::move(pairing))),
        pairing_known(known) {}
  ~Shared();
  static CompanionState initial_state(StoredPairing pairing) {
    CompanionState state;
    state.pairing = std::move(pairing);
    return state;
  }

  std::shared_ptr<platform::SecretStore> secrets;
  const ServerOptions options;
  base::Guarded<CompanionState> state;
  // Over the keychain's pairing item, taken before the state lock and never by a snapshot nor
  // on the listener's thread: a keychain call may wait for as long as its deadline, and the
  // page's commands and the connections' timers must not.
  std::mutex keychain_mutex;
  // Whether the keychain has said what it holds: false after a read that failed other than
  // for a missing item (a time-out, a locked keychain), when the pairing in the state is a
  // stand-in that must not replace the stored one.
  bool pairing_known;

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
