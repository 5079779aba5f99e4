/*
 * Turns the application menu's accelerator strings into GTK key bindings on a window's accelerator
 * group. The menu is walked recursively, and each item with a parsable accelerator gets one
 * closure. That closure owns an AccelAction naming the item, or the stock Quit, and it calls the
 * shared MenuActions callbacks. The action is deleted when GTK finalizes the closure.
 */
#include <optional>

#include "gtk_parts.hpp"

namespace shell::gtk {

namespace {

struct AccelAction {
  std::shared_ptr<MenuActions> actions;
  std::optional<std::string> item;  // none: the stock Quit
};

void connect_accelerator(GtkAccelGroup* accels, guint key, GdkModifierType mods, AccelAction* action) {
  // The closure returns TRUE, so the key press is taken as handled whether or not a callback is
  // set.
  GClosure* closure =
      g_cclosure_new(callback(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
                       const auto* a = static_cast<AccelAction*>(data);
                       if (a->item) {
                         if (a->actions->item) a->actions->item(*a->item);
                       } else if (a->actions->quit) {
                         a->actions->quit();
                       }
                       return TRUE;
                     }),
                     action, [](gpointer data, GClosure*) { delete static_cast<AccelAction*>(data); });
  gtk_accel_group_connect(accels, key, mods, GTK_ACCEL_VISIBLE, closure);
}

}  // namespace

// Maps modifier names to GTK's syntax and silently drops unknown ones. For example,
// "CmdOrCtrl+Shift+K" becomes "<Primary><Shift>k", and "F5" passes through as "F5".
std::string gtk_accelerator(const std::string& accel) {
  if (accel.empty()) return {};
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto plus = accel.find('+', start);
    if (plus == std::string::npos) break;
    const std::string mod = accel.substr(start, plus - start);
    if (mod == "CmdOrCtrl" || mod == "CommandOrControl" || mod == "Ctrl" || mod == "Control") {
      out += "<Primary>";
    } else if (mod == "Shift") {
      out += "<Shift>";
    } else if (mod == "Alt") {
      out += "<Alt>";
    } else if (mod == "Super" || mod == "Cmd") {
      out += "<Super>";
    }
    start = plus + 1;
  }
  std::string key = accel.substr(start);
  // Only a single-character key is lowercased. Named keys keep their case.
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  return out + key;
}

void add_menu_accelerators(const Menu& menu, GtkAccelGroup* accels, const std::shared_ptr<MenuActions>& actions) {
  for (const auto& entry : menu) {
    switch (entry.kind) {
      case MenuEntry::Kind::Separator: break;
      case MenuEntry::Kind::Item: {
        const std::string accel = gtk_accelerator(entry.item->accelerator());
        guint key = 0;
        GdkModifierType mods{};
        // A string GTK can't parse leaves key at 0, so that item gets no binding.
        if (!accel.empty()) gtk_accelerator_parse(accel.c_str(), &key, &mods);
        if (key != 0) connect_accelerator(accels, key, mods, new AccelAction{actions, entry.item->id()});
        break;
      }
      case MenuEntry::Kind::Submenu: add_menu_accelerators(entry.children, accels, actions); break;
      case MenuEntry::Kind::Stock:
        if (entry.stock == StockItem::Quit) {
          // The stock Quit is always bound to Ctrl+Q, whatever the menu's other accelerators are.
          connect_accelerator(accels, GDK_KEY_q, GDK_CONTROL_MASK, new AccelAction{actions, std::nullopt});
        }
        break;
    }
  }
}

}  // namespace shell::gtk
