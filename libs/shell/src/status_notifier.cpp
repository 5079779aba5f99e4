/*
 * Publishes a tray icon as a StatusNotifierItem on the session bus, with its menu served over
 * dbusmenu. start exports the item object, claims a per-process bus name and builds the menu tree.
 * It then watches for the watcher and registers the name with it each time the watcher appears.
 * Hosts read the icon, tooltip and menu through on_get_property, while show_icon and set_tooltip
 * update the fields and signal hosts to read them again. Method calls and menu activations return
 * through the static handlers as TrayEvent and menu id callbacks.
 */
#include "status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Casts a handler pointer to the GCallback type that g_signal_connect takes; the handler's real
// signature must match the signal's.
template <typename F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// ARGB32 in network byte order, as the item's pixmaps are defined.
GVariant* pixmap_variant(const platform::RgbaImage& image) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // An image with zero width or height yields an empty pixmap array.
  if (image.width > 0 && image.height > 0) {
    std::vector<std::uint8_t> argb(image.rgba.size());
    // Each RGBA group moves alpha to the front: bytes 10,20,30,255 become 255,10,20,30. Only whole
    // 4-byte groups are converted.
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                          bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

class Item final : public StatusNotifier {
 public:
  // base_ keeps the icon as built and is returned by base_icon, while shown_ is what hosts are
  // given and changes with show_icon.
  Item(const TrayBuilder& builder, std::string title, StatusItemCallbacks callbacks)
      : id_(builder.id),
        title_(std::move(title)),
        template_(builder.icon_is_template),
        base_(builder.icon),
        shown_(builder.icon),
        tooltip_(builder.tooltip),
        item_is_menu_(builder.menu_on_left_click),
        callbacks_(std::move(callbacks)) {}

  // Each release is guarded, so an Item whose start failed part way frees only what it had
  // acquired; the connection is dropped last because the registration and the watch were made on
  // it.
  ~Item() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (connection_ != nullptr && object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
    if (server_ != nullptr) g_object_unref(server_);
    if (connection_ != nullptr) g_object_unref(connection_);
  }

  // The order matters: the connection is needed for registration and the name request, and the
  // watch comes last so the watcher is only offered a name already owned. Any failure returns
  // early, leaving exported_ false and cleanup to the destructor.
  Result<void> start(const Menu& menu) {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection_ == nullptr) return fail_with("the session bus is not reachable", error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) return fail_with("status item interface", error);
    // Only method calls and property reads are handled; the table is static so it outlives this
    // call.
    static const GDBusInterfaceVTable vtable = {&Item::on_method, &Item::on_get_property, nullptr, {}};
    object_id_ =
        g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (object_id_ == 0) return fail_with("cannot export the status item", error);

    // The pid and a process-wide counter give each Item in the process a distinct name, such as
    // ...-1234-1 and then ...-1234-2.
    static std::atomic<int> counter{0};
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4U /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return fail_with("cannot own the status item's name", error);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // With queuing refused, only reply 1, becoming the primary owner, counts as success.
    if (answer != 1) return base::fail(Error{"the status item's bus name is taken"});

    server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    add_entries(root, menu);
    dbusmenu_server_set_root(server_, root);
    // The server keeps the root; this drops only the reference from dbusmenu_menuitem_new.
    g_object_unref(root);

    // GIO calls on_watcher_appeared whenever the watcher name gains an owner, including at once if
    // it already has one, so a host started later still gets the item.
    watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &Item::on_watcher_appeared, nullptr, this, nullptr);
    exported_ = true;
    return {};
  }

  [[nodiscard]] bool exported() const override { return exported_; }
  [[nodiscard]] const platform::RgbaImage& base_icon() const override { return base_; }
  // Emits NewIcon so hosts read IconPixmap again; a template icon is recoloured when read, in
  // pixels().
  void show_icon(const platform::RgbaImage& icon) override {
    shown_ = icon;
    signal("NewIcon");
  }
  void set_tooltip(const std::string& text) override {
    tooltip_ = text;
    signal("NewToolTip");
  }
  // One id can sit in several menu nodes, so every node for it gets the new label; only the label
  // is updated.
  void menu_item_changed(const MenuItem& item) override {
    auto range = menu_items_.equal_range(item.id());
    const std::string text = item.text();
    for (auto it = range.first; it != range.second; ++it) {
      dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    }
  }

 private:
  // Frees the GError when there is one, after appending its message, so callers must not use error
  // afterwards.
  Result<void> fail_with(const std::string& what, GError* error) {
    std::string text = what;
    if (error != nullptr) {
      text += ": ";
      text += error->message;
      g_error_free(error);
    }
    return base::fail(Error{text});
  }

  // Walks the entries recursively. Item nodes are recorded by id for label updates and by node for
  // activation lookups.
  void add_entries(DbusmenuMenuitem* parent, const Menu& menu) {
    for (const auto& entry : menu) {
      DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
          break;
        case MenuEntry::Kind::Item: {
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, entry.item->text().c_str());
          dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, entry.item->enabled() ? TRUE : FALSE);
          menu_items_.emplace(entry.item->id(), mi);
          ids_[mi] = entry.item->id();
          g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, callback(&Item::on_menu_activated), this);
          break;
        }
        case MenuEntry::Kind::Submenu:
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
          add_entries(mi, entry.children);
          break;
        case MenuEntry::Kind::Stock:
          // A status menu offers only the app's own items.
          g_object_unref(mi);
          // The node is released and skipped before it is appended, so stock entries leave nothing
          // in the status menu.
          continue;
      }
      dbusmenu_menuitem_child_append(parent, mi);
      // The parent now holds the child, so the creation reference is dropped.
      g_object_unref(mi);
    }
  }

  // A null destination broadcasts the argument-less signal; before start has a connection, this
  // does nothing.
  void signal(const char* name) {
    if (connection_ == nullptr) return;
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, nullptr,
                                  nullptr);
  }

  static void on_menu_activated(DbusmenuMenuitem* mi, guint, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    auto it = self->ids_.find(mi);
    // Nodes not recorded in ids_ and a missing on_menu callback are both ignored.
    if (it != self->ids_.end() && self->callbacks_.on_menu) self->callbacks_.on_menu(it->second);
  }

  static void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    // No reply callback is given, so a failed registration goes unreported.
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    // The call gets an empty reply before it is handled, so ignored methods such as Scroll are
    // answered too; the x and y arguments are never read.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    TrayEvent event;
    const std::string name = method;
    if (name == "Activate") {
      event.button = TrayEvent::Button::Left;
    } else if (name == "SecondaryActivate") {
      event.button = TrayEvent::Button::Middle;
    } else if (name == "ContextMenu") {
      event.button = TrayEvent::Button::Right;
    } else {
      return;
    }
    if (self->callbacks_.on_event) self->callbacks_.on_event(event);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self_ptr) {
    auto* self = static_cast<Item*>(self_ptr);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // An empty icon name leaves IconPixmap as the icon's only source.
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return pixmap_variant(self->pixels());
    if (name == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      // The tooltip tuple is an empty icon name, no pixmaps, tooltip_ as its title and an empty
      // description.
      return g_variant_new("(sa(iiay)ss)", "", &empty, self->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_ ? TRUE : FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Any other property name is reported as unknown and no value is returned.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // A template icon is recoloured from shown_ on every read, and shown_ itself stays unchanged.
  [[nodiscard]] platform::RgbaImage pixels() const { return template_ ? template_for_panel(shown_) : shown_; }

  std::string id_;
  std::string title_;
  bool template_;
  platform::RgbaImage base_;
  platform::RgbaImage shown_;
  std::string tooltip_;
  bool item_is_menu_;
  StatusItemCallbacks callbacks_;
  bool exported_ = false;
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint watch_ = 0;
  DbusmenuServer* server_ = nullptr;
  // A multimap, since one MenuItem id may be placed in the menu more than once.
  std::multimap<std::string, DbusmenuMenuitem*> menu_items_;
  std::map<DbusmenuMenuitem*, std::string> ids_;
};

}  // namespace

platform::RgbaImage template_for_panel(const platform::RgbaImage& mask) {
  // A template's shape is its black pixels; a host does not tint, so they are drawn in a
  // light grey that reads on the usual dark panels. Coloured pixels (the indicator) stay.
  platform::RgbaImage out = mask;
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    // Only pixels whose red, green and blue are all 0 change, and their alpha is kept: 0,0,0,128
    // becomes 230,230,230,128.
    if (out.rgba[i] == 0 && out.rgba[i + 1] == 0 && out.rgba[i + 2] == 0) {
      out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = 0xE6;
    }
  }
  return out;
}

Result<std::shared_ptr<StatusNotifier>> make_status_notifier(const TrayBuilder& builder, const std::string& title,
                                                             StatusItemCallbacks callbacks) {
  auto item = std::make_shared<Item>(builder, title, std::move(callbacks));
  // When start fails, the Item is dropped here and its destructor releases whatever start had
  // acquired.
  if (auto r = item->start(builder.menu); !r) return base::fail(r.error());
  return std::shared_ptr<StatusNotifier>(item);
}

}  // namespace shell::gtk
