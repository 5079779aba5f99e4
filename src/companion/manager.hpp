#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capture_protocol/companion.hpp"
#include "companion/protocol.hpp"
#include "smart_capture/files.hpp"

namespace json {
class Writer;
}
namespace platform {
class SecretStore;
}

namespace velotra_desktop_lib::companion {

inline constexpr std::string_view kCompanionUpdated = "companion-updated";
inline constexpr std::string_view kPairingAccount = "chrome-companion";
inline constexpr std::uint16_t kCompanionPort = 43111;

// What the companion needs of the running application: the page's events and the desktop
// engine's intake; the shell and the engine in the app, a recording stand-in in tests.
class CompanionApp {
 public:
  virtual ~CompanionApp() = default;
  // A failure to send is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual smart_capture::Fallible<void> submit_companion(capture_protocol::CompanionSemanticEvent event) = 0;
};
using AppHandle = std::shared_ptr<CompanionApp>;

struct StoredPairing {
  std::string install_token;
  std::optional<std::string> extension_id;
  friend bool operator==(const StoredPairing&, const StoredPairing&) = default;
};
// The keychain record's form; none when it is not one.
std::optional<StoredPairing> read_stored_pairing(std::string_view data);
std::string write_stored_pairing(const StoredPairing& pairing);
// Why a hello with `install_token` from `extension_id` is refused under `pairing`, if it is;
// while `binding`, an extension not yet known is the one being paired.
std::optional<std::string_view> hello_refusal(const StoredPairing& pairing, std::string_view install_token,
                                              std::string_view extension_id, bool binding);

struct CompanionState {
  StoredPairing pairing;
  std::optional<ActiveCompanionSession> active_session;
  std::optional<std::string> last_error;
  std::uint64_t accepted_events = 0;
  std::uint64_t rejected_events = 0;
  bool server_running = false;
  bool connected = false;
};

struct CompanionSnapshot {
  std::uint16_t port = kCompanionPort;
  bool loopback_only = true;
  bool server_running = false;
  bool paired = false;
  bool connected = false;
  bool recording = false;
  std::optional<std::string> session_id;
  std::optional<std::string> pairing_code;
  std::uint64_t accepted_events = 0;
  std::uint64_t rejected_events = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const CompanionSnapshot&, const CompanionSnapshot&) = default;
};
// Absent values leave their keys out.
void write_json(json::Writer& out, const CompanionSnapshot& snapshot);

// The listener's fixed values; tests bind an ephemeral port (0) and shorten the waits.
struct ServerOptions {
  // Off only for tests of other parts that count every event the page receives.
  bool listen = true;
  std::uint16_t port = kCompanionPort;
  std::chrono::milliseconds read_interval{250};
  // From accept to the first accepted hello: a client that stays silent cannot keep the one
  // connection slot.
  std::chrono::milliseconds handshake_deadline{10'000};
  // Upgrade requests are read while a connection is served; past this many sockets still
  // reading or waiting for the slot, the oldest that has sent nothing (else the oldest still
  // reading) is dropped for a newcomer.
  std::size_t max_pending_handshakes = 64;
  // For each write to the peer and for a closing handshake: a peer that reads nothing cannot
  // keep the slot either.
  std::chrono::milliseconds write_deadline{2'000};
};

// The browser companion: a small handle, copied freely; every copy shares one state behind
// the "companion state lock", which is never held across socket I/O or the engine.
class CompanionManager {
 public:
  // The pairing from the app's keychain.
  CompanionManager();
  explicit CompanionManager(std::shared_ptr<platform::SecretStore> secrets, ServerOptions options = {});
  // The app's keychain with the companion's deadlines.
  static std::shared_ptr<platform::SecretStore> keychain_store();

  void begin_capture(std::string session_id) const;
  void end_capture() const;
  [[nodiscard]] CompanionSnapshot snapshot() const;
  // Refused while a recording runs, also one that starts while the reset waits for the
  // keychain or writes to it.
  [[nodiscard]] base::Result<CompanionSnapshot, std::string> reset_pairing(const AppHandle& app) const;
  void fail(const AppHandle& app, std::string message) const;
  void reject(const AppHandle& app, std::string message) const;
  [[nodiscard]] base::Result<void, std::string> write_pairing(const StoredPairing& pairing) const;
  // The keychain side of an authenticated hello: binds and stores the extension while
  // unpaired, never over a pairing the keychain may hold but could not be read at start. The
  // hello is refused with the text given when the pairing it was authenticated against has
  // changed since. It waits on the keychain: never called on the listener's thread.
  [[nodiscard]] std::optional<std::string> bind_on_hello(const std::string& extension_id,
                                                         std::string_view install_token) const;

  // Starts the listener thread "velotra-chrome-companion" and returns at once.
  void start_server(const AppHandle& app) const;
  // The port the listener bound, once bound.
  [[nodiscard]] std::optional<std::uint16_t> bound_port() const;
  // Ends the listener and waits for its thread (the app's run does at its end).
  void stop_server() const;

  struct Shared;
  explicit CompanionManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  [[nodiscard]] const std::shared_ptr<Shared>& shared() const { return shared_; }
  void emit(const AppHandle& app) const;

 private:
  // One event for the refusals of a frame's time, sent by the listener's loop: a flood of
  // refusals costs a counter each, not a snapshot and an event each.
  void emit_refusals(const AppHandle& app) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velotra_desktop_lib::companion
