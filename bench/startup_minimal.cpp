// The yardstick of bench_startup: the least the app's own shell does to show one small page.
// It is built on what the app starts on, so the two differ only in what the app adds: the same
// GTK backend (with its WebKit renderer setting), the same page channel (a command posted the
// page's way and answered through the command pool), a window of the app's size under the
// app's policy. It reports ready as the app does: a "desktop_app_ready" line to
// $VELOTRA_JOURNAL_SOCKET from its setup hook, once its window is up and loading.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/gtk.hpp"
#include "shell/shell.hpp"
#include "velotra_config.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title>"
    "<script src=\"/assets/minimal.js\"></script></head>"
    "<body><h1>Minimal</h1><p>One small page.</p></body></html>";

// One command as the page's bridge sends it, and its answer taken as the bridge takes them.
constexpr std::string_view kScript =
    "window.__velotraReceive = (ids, names, payloads) => {"
    "  document.documentElement.dataset.reply = payloads.join(\"\");"
    "};"
    "window.webkit.messageHandlers.velotra.postMessage("
    "  JSON.stringify({id: 1, name: \"capture_support\", args: {}}));";

void tell_ready() {
  const char* path = std::getenv("VELOTRA_JOURNAL_SOCKET");
  if (path == nullptr) return;
  constexpr std::string_view kLine = "MESSAGE=desktop_app_ready\nPRIORITY=6\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  shell::Context context;
  auto& c = context.config;
  c.product_name = "Velotra Minimal";
  c.identifier = "app.velotra.benchminimal";
  c.window.title = "minimal";
  c.window.width = velotra_config::kWindowWidth;
  c.window.height = velotra_config::kWindowHeight;
  c.csp = velotra_config::kContentSecurityPolicy;
  context.assets = {{"/index.html", kPage}, {"/assets/minimal.js", kScript}};

  shell::Builder builder;
  builder
      .setup([](shell::App&) -> shell::Result<void> {
        tell_ready();
        return {};
      })
      .invoke_handler([](const shell::App&, shell::Invoke& call) {
        call.responder.resolve("null");
        return true;
      })
      .args({argv + 1, argv + argc});
  auto app = builder.build(std::move(context), shell::make_gtk_backend());
  if (!app) {
    std::fprintf(stderr, "bench_startup_minimal: %s\n", app.error().message.c_str());
    return 1;
  }
  return app->run({});
}
