#include "platform/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include "platform/process.hpp"

namespace platform {

namespace {

constexpr int kShowItemsTimeoutMs = 5000;

// ShowItems on the session bus; false when there is no bus or no file manager answers.
// The bus is only used when its address is known: GLib would otherwise try to launch one.
bool show_items(const std::string& uri) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &error);
  const bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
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
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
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
