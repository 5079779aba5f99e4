/*
 * Builds the application menu and decides whether a quit may go ahead. Both quit ids go through
 * request_quit. It exits with code 0 unless the installed MenuBarController reports a blocking
 * status. When a status blocks, the block is sent to telemetry, the main window is shown, and a
 * quit-blocked event carries the status.
 */
#include "json/writer.hpp"
#include "menu_bar/menu_bar.hpp"
#include "telemetry/telemetry.hpp"

namespace velotra_desktop_lib::menu_bar {

shell::Result<shell::Menu> application_menu(const shell::App& app) {
  shell::Menu menu = app.default_menu();
  // An empty default menu, or one whose first entry is not a submenu, is returned unchanged and
  // gets no quit item.
  if (menu.empty() || menu.front().kind != shell::MenuEntry::Kind::Submenu) return menu;
  auto& items = menu.front().children;
  // The first submenu's last entry is dropped and replaced by this app's own quit item bound to
  // CmdOrCtrl+Q.
  if (!items.empty()) items.pop_back();
  auto quit = app.menu_item(std::string(kAppQuitId), "Velotra Desktop 종료", true, "CmdOrCtrl+Q");
  if (!quit) return base::fail(quit.error());
  items.push_back(shell::MenuEntry::of(std::move(*quit)));
  return menu;
}

void handle_menu_event(const shell::App& app, const std::string& id) {
  if (id == kOpenItemId) {
    show_main_window(app);
  } else if (id == kAppQuitId || id == kTrayQuitId) {
    request_quit(app);
  }
}

bool should_block_quit(const shell::App& app) {
  auto controller = app.state<MenuBarController>();
  // With no controller installed, quitting is never blocked.
  return controller && controller->blocking_status().has_value();
}

void request_quit(const shell::App& app) {
  if (should_block_quit(app)) {
    notify_quit_blocked(app);
    return;
  }
  app.exit(0);
}

void notify_quit_blocked(const shell::App& app) {
  telemetry::emit(telemetry::LifecycleEvent::QuitBlocked);
  auto controller = app.state<MenuBarController>();
  SmartCaptureStatus status = SmartCaptureStatus::Ready;
  // Prefers the blocking status and falls back to the shown one; Ready is reported when no
  // controller is installed.
  if (controller) status = controller->blocking_status().value_or(controller->shown_status());
  show_main_window(app);
  // The payload is a JSON object with the single key "status".
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("status");
  smart_capture::write_json(w, status);
  w.end_object();
  (void)app.emit(std::string(kQuitBlockedEvent), std::move(payload));
}

}  // namespace velotra_desktop_lib::menu_bar
