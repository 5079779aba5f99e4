#pragma once

#include <functional>
#include <memory>

#include "shell/shell.hpp"

namespace shell::gtk {

struct StatusItemCallbacks {
  std::function<void(const TrayEvent&)> on_event;
  std::function<void(const std::string& id)> on_menu;
};

// A StatusNotifierItem on the session bus with its menu over dbusmenu. It offers itself to
// every StatusNotifierWatcher that appears, so a host that starts later still shows it.
class StatusNotifier : public NativeStatusItem {
 public:
  // Binds the menu items' later text changes to the exported menu.
  virtual void menu_item_changed(const MenuItem& item) = 0;
};

Result<std::shared_ptr<StatusNotifier>> make_status_notifier(const TrayBuilder& builder, const std::string& title,
                                                             StatusItemCallbacks callbacks);

// Pixels a host shows for a template image: the mask in the panel's light foreground.
platform::RgbaImage template_for_panel(const platform::RgbaImage& mask);

}  // namespace shell::gtk
