/*
 * Sends lifecycle events to the systemd journal as datagrams over its native socket. emit turns an
 * event into its text, builds the entry with journal_entry and sends it to the socket made once by
 * journal(), whose path comes from journal_socket_path. If that path does not fit a sockaddr_un,
 * or the socket cannot be made, fd stays -1 and every emit returns without sending.
 */
#include "telemetry/telemetry.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "velotra_config.hpp"

namespace velotra_desktop_lib::telemetry {

namespace {

constexpr std::string_view kCategory = "Lifecycle";
constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// Appends one KEY=value line of the native protocol; the key is copied as given, and NUL
// characters in the value are dropped.
void field(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  for (const char c : value) {
    if (c != '\0') out += c;
  }
  out += '\n';
}

// The process-wide journal handle: made once, on first use; callers meanwhile wait.
struct Journal {
  int fd = -1;
  sockaddr_un address{};
  socklen_t length = 0;
};

const Journal& journal() {
  static const Journal handle = [] {
    Journal j;
    const std::string path = journal_socket_path();
    // One byte must stay free for the terminating NUL, which the zeroed address already holds
    // after the copy.
    if (path.size() >= sizeof j.address.sun_path) return j;
    j.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    j.address.sun_family = AF_UNIX;
    std::memcpy(j.address.sun_path, path.data(), path.size());
    // Family field, path and its NUL; for the default 27-character path on Linux, 2 + 27 + 1 = 30.
    j.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return j;
  }();
  return handle;
}

}  // namespace

std::string_view text(LifecycleEvent event) {
  switch (event) {
    case LifecycleEvent::ProcessStarted: return "desktop_process_started";
    case LifecycleEvent::AppReady: return "desktop_app_ready";
    case LifecycleEvent::QuitBlocked: return "desktop_quit_blocked";
  }
  // Reached only for a value outside the three named events.
  return "";
}

std::string journal_socket_path() {
  const char* env = std::getenv("VELOTRA_JOURNAL_SOCKET");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kJournalSocket);
}

std::string journal_entry(std::string_view identifier, std::string_view category, std::string_view message) {
  std::string out;
  field(out, "MESSAGE", message);
  field(out, "PRIORITY", "6");
  field(out, "SYSLOG_IDENTIFIER", identifier);
  field(out, "CATEGORY", category);
  return out;
}

void emit(LifecycleEvent event) {
  const Journal& j = journal();
  // No socket: the path was too long or socket() failed.
  if (j.fd < 0) return;
  const std::string entry = journal_entry(velotra_config::kIdentifier, kCategory, text(event));
  // No journal listening is no failure: the line is simply not kept.
  (void)::sendto(j.fd, entry.data(), entry.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&j.address),
                 j.length);
}

}  // namespace velotra_desktop_lib::telemetry
