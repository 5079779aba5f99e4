// Preloaded into the programs bench_startup starts: tells the bench, through
// $VELOTRA_JOURNAL_SOCKET, the moment the page's first script message reaches the native side.
// It stands in front of every script-message handler a program connects, so it sees the
// message before the program's own handler does, whatever that handler then does with it.
#include <dlfcn.h>
#include <glib-object.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kLine = "MESSAGE=bench_first_command\n";
std::atomic<bool> told{false};

gboolean on_message(gpointer /*instance*/, gpointer /*message*/, gpointer /*data*/) {
  if (told.exchange(true)) return FALSE;
  const char* path = std::getenv("VELOTRA_JOURNAL_SOCKET");
  if (path == nullptr) return FALSE;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FALSE;
  (void)sendto(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
  close(fd);
  // FALSE lets the emission go on to the program's own handler.
  return FALSE;
}

// WebKit's helper processes are started from this environment: they need no probe.
__attribute__((constructor)) void leave_children_alone() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" gulong g_signal_connect_data(gpointer instance, const gchar* detailed_signal, GCallback handler,
                                        gpointer data, GClosureNotify destroy_data, GConnectFlags flags) {
  using Connect = gulong (*)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify, GConnectFlags);
  static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "g_signal_connect_data"));
  const std::string_view name = detailed_signal != nullptr ? detailed_signal : "";
  if (name.starts_with("script-message-received") || name.starts_with("script-message-with-reply-received")) {
    real(instance, detailed_signal, reinterpret_cast<GCallback>(on_message), nullptr, nullptr, GConnectFlags{});
  }
  return real(instance, detailed_signal, handler, data, destroy_data, flags);
}
