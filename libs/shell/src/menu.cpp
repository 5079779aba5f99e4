/*
 * Keeps a menu item's text under a mutex and builds the four kinds of menu entry. set_text changes
 * the text on the main thread and then tells the backend, which can read the new text back through
 * text().
 */
#include "application.hpp"

namespace shell {

// ---- Menu items and entries ----------------------------------------------------------------

MenuItem::MenuItem(std::weak_ptr<Application> application, std::string id, std::string text, bool enabled,
                   std::string accelerator)
    : application_(std::move(application)),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      accelerator_(std::move(accelerator)) {}

std::string MenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Result<void> MenuItem::set_text(std::string text) {
  auto application = application_.lock();
  // When the application has ended, an error is returned and the text is left unchanged.
  if (!application) return base::fail(application_ended());
  return application->run_on_main([&] {
    {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
    }
    application->backend_->menu_item_changed(*this);
  });
}

MenuEntry MenuEntry::of(std::shared_ptr<MenuItem> item) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.item = std::move(item);
  return e;
}
MenuEntry MenuEntry::separator() { return MenuEntry{}; }
MenuEntry MenuEntry::submenu(std::string text, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.text = std::move(text);
  e.children = std::move(children);
  return e;
}
MenuEntry MenuEntry::stock_item(StockItem stock) {
  MenuEntry e;
  e.kind = Kind::Stock;
  e.stock = stock;
  return e;
}

}  // namespace shell
