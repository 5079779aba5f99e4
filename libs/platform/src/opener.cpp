#include "platform/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "platform/process.hpp"

namespace platform {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
// The bus daemon answers these itself; a file manager that hangs cannot hold them.
constexpr int kBusQueryTimeoutMs = 1000;

// One method of the bus daemon; nullptr when it does not answer in time.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                                  args, reply_type, G_DBUS_CALL_FLAGS_NONE, kBusQueryTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

// A file manager runs, or the bus starts one when a call is sent to its name.
bool file_manager_reachable(GDBusConnection* bus) {
  GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), G_VARIANT_TYPE("(b)"));
  if (owned == nullptr) return false;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (has_owner) return true;
  GVariant* activatable = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (activatable == nullptr) return false;
  bool found = false;
  GVariant* names = g_variant_get_child_value(activatable, 0);
  for (gsize i = 0; i < g_variant_n_children(names) && !found; ++i) {
    const gchar* name = nullptr;
    g_variant_get_child(names, i, "&s", &name);
    found = g_strcmp0(name, kFileManager) == 0;
  }
  g_variant_unref(names);
  g_variant_unref(activatable);
  return found;
}

// Hands ShowItems to the file manager on the session bus without waiting for its answer:
// one that never answers would otherwise hold the caller for the whole call timeout. False
// when there is no bus or no file manager to hand it to. The bus is only used when its
// address is known: GLib would otherwise try to launch one.
bool show_items(const std::string& uri) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool sent = false;
  if (file_manager_reachable(bus)) {
    GDBusMessage* message =
        g_dbus_message_new_method_call(kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems");
    const char* uris[] = {uri.c_str(), nullptr};
    g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    // Closing does not flush: without the flush the message could be dropped unsent.
    sent = g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) &&
           g_dbus_connection_flush_sync(bus, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(message);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return sent;
}

class DesktopOpener final : public Opener {
 public:
  explicit DesktopOpener(std::string program) : program_(std::move(program)) {}

  Result<void> reveal(const Path& file) override {
    if (show_items(file_uri(file))) return {};
    return spawn_detached({program_, file.parent_path().string()});
  }

  Result<void> open_url(const std::string& url) override { return spawn_detached({program_, url}); }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<Opener> make_desktop_opener(std::string open_program) {
  return std::make_shared<DesktopOpener>(std::move(open_program));
}

std::string file_uri(const Path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : absolute.string()) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace platform
