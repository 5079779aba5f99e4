#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "platform/png.hpp"
#include "shell/shell.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::menu_bar {

using smart_capture::SmartCaptureStatus;

inline constexpr std::string_view kStatusIconId = "velotra-menu-bar";
inline constexpr std::string_view kStatusItemId = "velotra-status";
inline constexpr std::string_view kOpenItemId = "velotra-open";
inline constexpr std::string_view kTrayQuitId = "velotra-tray-quit";
inline constexpr std::string_view kAppQuitId = "velotra-app-quit";
inline constexpr std::string_view kQuitBlockedEvent = "desktop://quit-blocked";

// The engines that report a recording status. Each keeps its own, so that one engine's
// "completed" never unblocks a recording of the other.
enum class CaptureEngine : std::uint8_t { Desktop = 0, Device = 1 };

std::string_view label(SmartCaptureStatus status);
std::string status_line(SmartCaptureStatus status);
std::string_view quit_text(SmartCaptureStatus status);
std::string tooltip(SmartCaptureStatus status);
// 0 no dot, 1 red, 2 orange.
std::uint8_t indicator_mode(SmartCaptureStatus status);
bool blocks_quit(SmartCaptureStatus status);

struct MenuBarError {
  std::string message;
  // `MenuBarError("...")`
  [[nodiscard]] std::string debug() const;
};

// The icon as a black template mask: alpha = floor(max(R, G, B) * A / 255).
base::Result<platform::RgbaImage, MenuBarError> template_mask(std::span<const unsigned char> png);
// The mask with the capture indicator drawn in: a dot of 6 at the bottom right (its left
// edge 8 from the right, 3 above the bottom), red for mode 1, orange for 2, none for 0.
platform::RgbaImage indicator_variant(const platform::RgbaImage& mask, std::uint8_t mode);

class MenuBarController {
 public:
  static base::Result<std::shared_ptr<MenuBarController>, MenuBarError> install(const shell::App& app);

  MenuBarController(shell::TrayIcon status_icon, std::shared_ptr<shell::MenuItem> status_item,
                    std::shared_ptr<shell::MenuItem> quit_item)
      : status_icon_(std::move(status_icon)), status_item_(std::move(status_item)), quit_item_(std::move(quit_item)) {}

  // Stores the engine's status; answers the status to show when what is shown changes.
  std::optional<SmartCaptureStatus> store(CaptureEngine engine, SmartCaptureStatus status);
  // The status that blocks a quit, if any engine's does.
  [[nodiscard]] std::optional<SmartCaptureStatus> blocking_status();
  [[nodiscard]] SmartCaptureStatus shown_status();

  [[nodiscard]] const shell::TrayIcon& status_icon() const { return status_icon_; }
  [[nodiscard]] const shell::MenuItem& status_item() const { return *status_item_; }
  [[nodiscard]] shell::MenuItem& status_item() { return *status_item_; }
  [[nodiscard]] shell::MenuItem& quit_item() { return *quit_item_; }

 private:
  struct Statuses {
    std::array<SmartCaptureStatus, 2> engines{SmartCaptureStatus::Ready, SmartCaptureStatus::Ready};
    SmartCaptureStatus shown = SmartCaptureStatus::Ready;
  };
  shell::TrayIcon status_icon_;
  std::shared_ptr<shell::MenuItem> status_item_;
  std::shared_ptr<shell::MenuItem> quit_item_;
  // Used all the same after a holder failed: it holds plain values.
  base::Guarded<Statuses> statuses_{"menu bar status lock"};
};

// Any thread; waits for the main thread. Nothing before the controller is installed.
void update_capture_status(const shell::App& app, SmartCaptureStatus status,
                           CaptureEngine engine = CaptureEngine::Desktop);
base::Result<void, MenuBarError> apply_indicator(const shell::App& app, const shell::TrayIcon& icon, std::uint8_t mode);
void handle_status_item_click(const shell::App& app, const shell::TrayEvent& event);
void show_main_window(const shell::App& app);

// The quit guard and the application menu.
shell::Result<shell::Menu> application_menu(const shell::App& app);
void handle_menu_event(const shell::App& app, const std::string& id);
bool should_block_quit(const shell::App& app);
void request_quit(const shell::App& app);
void notify_quit_blocked(const shell::App& app);

// The status item's icon, compiled in.
std::span<const unsigned char> tray_icon_png();

}  // namespace velotra_desktop_lib::menu_bar
