/*
 * Reads the accessibility trees of desktop applications over AT-SPI on D-Bus and presents them as
 * elements named in AX terms. Atspi finds the accessibility bus, either from the environment or by
 * asking the session bus, and connects to it. It then subscribes to change signals, so each read
 * of a role, text, children, extents or states is a synchronous D-Bus call bounded by the caller's
 * deadline. Role, text, children, pid and toolkit answers are kept in a shared Memory that a GDBus
 * filter empties as change and departure signals arrive. An epoch taken before each read stops an
 * answer from being kept if a change was announced while it was in flight. AtspiElement wraps one
 * reference, caches its role and scaled extents, and ax_role_name maps AT-SPI roles onto AX role
 * strings.
 */
#include "atspi.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>

namespace capture_macos::x11 {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// An object reference whose path is this stands for no object; reference() turns it into nullopt.
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A container with more children than a walk could visit is read only that far: asking a
// toolkit for every row of a huge list makes it build them all.
constexpr std::int32_t kMaxChildren = 2048;

// GLib lays a GVariantType out as its type string, so a valid signature can be cast directly. A
// nullptr signature stays nullptr, which lets call() accept a reply of any type.
const GVariantType* type(const char* signature) { return reinterpret_cast<const GVariantType*>(signature); }

struct VariantDeleter {
  // unique_ptr runs its deleter only for a non-null pointer, so g_variant_unref never sees null
  // here.
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
  // Same as VariantDeleter: it runs only for a held object, dropping the one reference the Bus
  // owns.
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectDeleter>;

std::optional<int> remaining_ms(Deadline deadline) {
  // Example: a deadline 250 ms away gives 250, one already passed gives nullopt, and one five
  // minutes away is capped at 60000. The cap keeps the cast to int from overflowing.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

// Where the session bus is, without the autolaunch that GIO falls back to (it would start a
// bus of its own).
std::optional<std::string> session_bus_address() {
  // An explicit address in the environment wins over the runtime-directory socket.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // With XDG_RUNTIME_DIR set to "/run/user/1000", this yields "unix:path=/run/user/1000/bus". It
    // does so only when that path exists and is a socket.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return std::nullopt;
}

Bus connect(const std::string& address) {
  GError* error = nullptr;
  // The two flags make GDBus authenticate as a client and say Hello, so the connection gets a
  // unique name and can talk through a bus daemon. On failure the error is discarded and the
  // returned Bus holds null, which every caller treats as no connection.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return Bus(c);
}

Bus ref(GDBusConnection* c) {
  // The extra reference gives the returned Bus its own count, so it stays usable after the stored
  // one is reset under the lock.
  if (c != nullptr) g_object_ref(c);
  return Bus(c);
}

// Takes `params` (floating) in every case.
Variant call(GDBusConnection* bus, const char* destination, const char* path, const char* iface, const char* method,
             GVariant* params, const char* reply, Deadline deadline) {
  const auto timeout = remaining_ms(deadline);
  if (bus == nullptr || !timeout) {
    // Sinking first turns a floating reference into an owned one, so the unref frees it. The
    // variant is released even though no call is made.
    if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
    return nullptr;
  }
  // The registry is asked by its name, which lets the accessibility bus start it: again after
  // it went (killed, crashed), as it did the first time. Anything else either is there or has
  // gone, and a bus asked to start it could only start a second one.
  const GDBusCallFlags flags =
      g_strcmp0(destination, kRegistry) == 0 ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START;
  GError* error = nullptr;
  // Sending consumes the floating params. A null result covers a send error, a timeout and a reply
  // that does not match `reply`.
  GVariant* out = g_dbus_connection_call_sync(bus, destination, path, iface, method, params, type(reply), flags,
                                              *timeout, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return Variant(out);
}

std::optional<AtspiRef> reference(GVariant* so) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  // The borrowed strings point into `so` and are copied into the AtspiRef before it can be
  // released.
  g_variant_get(so, "(&s&o)", &bus, &path);
  if (bus == nullptr || path == nullptr || *bus == '\0' || g_strcmp0(path, kNullPath) == 0) {
    return std::nullopt;
  }
  return AtspiRef{bus, path};
}

std::vector<AtspiRef> references(GVariant* array) {
  std::vector<AtspiRef> out;
  const gsize n = g_variant_n_children(array);
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    Variant child(g_variant_get_child_value(array, i));
    // References to no object are skipped, so the result can be shorter than the array.
    if (auto r = reference(child.get())) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// What is remembered of one element; each part is read when first asked for.
struct Remembered {
  std::optional<std::uint32_t> role;
  std::optional<std::string> name;
  std::optional<std::string> description;
  // An empty vector means read and childless; nullopt means never read, or dropped by
  // forget_children.
  std::optional<std::vector<AtspiRef>> children;
};

// What is remembered of one connection: its process and its toolkit.
struct Peer {
  std::optional<std::int32_t> pid;
  std::optional<Atspi::Toolkit> toolkit;
};

// Past this many elements (of every application seen) the memory starts afresh.
constexpr std::size_t kMaxRemembered = 65536;

// The change announcements that make a remembered part stale. Toolkits send them only once a
// listener has registered for them.
constexpr std::array<const char*, 3> kChangeEvents = {"object:children-changed", "object:property-change",
                                                      "object:state-changed"};

// What is remembered of every application, shared with the filter that forgets it: GDBus may
// still run a filter after it was removed, so the filter holds its own reference.
class Memory {
 public:
  // A change announced while a read was on its way makes that read's answer unsafe to keep:
  // `changed_` says when each element last changed, `epoch_` counts the announcements, and
  // `floor_` is the epoch below which nothing is known any more.
  void forget(const std::string& bus, const std::string& path) {
    // Example: a read starts at epoch 5 and a change for its element arrives, raising the epoch to
    // 6 and setting changed_ for it to 6. keep() with since 5 then sees 6 > 5 and drops the
    // answer.
    const std::lock_guard lock(mutex_);
    ++epoch_;
    if (auto app = parts_.find(bus); app != parts_.end()) {
      if (app->second.erase(path) != 0) --size_;
    }
    // Clearing changed_ loses which elements changed, so floor_ moves up to the current epoch.
    // keep() then refuses every read that started before this point, whichever element it was for.
    if (changed_.size() >= kMaxRemembered) {
      changed_.clear();
      floor_ = epoch_;
    }
    changed_[{bus, path}] = epoch_;
  }

  void forget_all() {
    const std::lock_guard lock(mutex_);
    // Raising the floor to the new epoch refuses every read already on its way, as well as
    // dropping what is kept.
    floor_ = ++epoch_;
    parts_.clear();
    changed_.clear();
    size_ = 0;
  }

  // Everything of one connection, which has gone.
  void forget_bus(const std::string& bus) {
    const std::lock_guard lock(mutex_);
    ++epoch_;
    if (auto app = parts_.find(bus); app != parts_.end()) {
      // size_ counts elements over all buses, so it loses this connection's whole count at once.
      size_ -= app->second.size();
      parts_.erase(app);
    }
    peers_.erase(bus);
    if (departed_.size() >= kMaxRemembered) {
      departed_.clear();
      // Same bound as changed_: with the departure list cleared, peer reads started before now can
      // no longer be kept.
      departed_floor_ = epoch_;
    }
    departed_[bus] = epoch_;
  }

  // Every connection's, for a bus that has gone: its names are unique only for one bus
  // daemon's life.
  void forget_peers() {
    const std::lock_guard lock(mutex_);
    // Peers are forgotten, but element parts are not; a11y_bus calls forget_all alongside this
    // when the bus closes.
    departed_floor_ = ++epoch_;
    peers_.clear();
    departed_.clear();
  }

  template <typename T>
  std::optional<T> recall_peer(const std::string& bus, std::optional<T> Peer::*part) {
    const std::lock_guard lock(mutex_);
    const auto found = peers_.find(bus);
    if (found == peers_.end()) return std::nullopt;
    // The returned part may itself be nullopt when only the other part of the peer is known.
    return found->second.*part;
  }

  // Keeps what a read of a connection that started at epoch `since` answered, unless the
  // connection has gone since: it would be remembered for good.
  template <typename T>
  void keep_peer(const std::string& bus, std::optional<T> Peer::*part, const T& value, std::uint64_t since) {
    const std::lock_guard lock(mutex_);
    // A read older than the last reset of departed_ cannot tell whether its connection left
    // meanwhile, so it is dropped.
    if (since < departed_floor_) return;
    if (auto gone = departed_.find(bus); gone != departed_.end() && gone->second > since) return;
    peers_[bus].*part = value;
  }

  [[nodiscard]] std::size_t peers_known() {
    const std::lock_guard lock(mutex_);
    return peers_.size();
  }

  void forget_children(const AtspiRef& r) {
    const std::lock_guard lock(mutex_);
    const auto app = parts_.find(r.bus);
    if (app == parts_.end()) return;
    // Only the children list goes: the next children() reads them again, while role and text stay
    // remembered. The epoch is not moved.
    if (const auto found = app->second.find(r.path); found != app->second.end()) found->second.children.reset();
  }

  std::uint64_t now() {
    const std::lock_guard lock(mutex_);
    // Callers take this before a read and pass it to keep() or keep_peer() as `since`.
    return epoch_;
  }

  template <typename T>
  std::optional<T> recall(const AtspiRef& r, std::optional<T> Remembered::*part) {
    const std::lock_guard lock(mutex_);
    const auto app = parts_.find(r.bus);
    if (app == parts_.end()) return std::nullopt;
    const auto found = app->second.find(r.path);
    if (found == app->second.end()) return std::nullopt;
    // nullopt here means either the element or that one part of it is not known.
    return found->second.*part;
  }

  // Keeps what a read that started at epoch `since` answered, unless the element changed since.
  template <typename T>
  void keep(const AtspiRef& r, std::optional<T> Remembered::*part, const T& value, std::uint64_t since) {
    const std::lock_guard lock(mutex_);
    if (since < floor_) return;
    if (auto c = changed_.find({r.bus, r.path}); c != changed_.end() && c->second > since) return;
    // Once 65536 elements are held, the next new or updated part clears everything, then starts
    // again from this one element. size_ counts elements, not parts.
    if (size_ >= kMaxRemembered) {
      parts_.clear();
      size_ = 0;
    }
    auto& app = parts_[r.bus];
    // Each element counts once toward size_, however many of its parts are filled.
    auto [at, fresh] = app.try_emplace(r.path);
    if (fresh) ++size_;
    at->second.*part = value;
  }

  // Runs on GDBus's own thread for every message, in the order they come, so a change is
  // forgotten before the answer of any call made after it is seen.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    // Returning the message unchanged lets GDBus deliver it as usual; only incoming signals are
    // looked at.
    if (incoming == 0 || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    const char* iface = g_dbus_message_get_interface(message);
    const char* sender = g_dbus_message_get_sender(message);
    const char* path = g_dbus_message_get_path(message);
    if (iface == nullptr || sender == nullptr || path == nullptr) return message;
    // `data` is the heap shared_ptr that add_filter handed to GDBus.
    Memory& self = **static_cast<std::shared_ptr<Memory>*>(data);
    if (g_strcmp0(iface, "org.a11y.atspi.Event.Object") == 0) {
      // Any object event from a sender drops what is kept for that sender's element at that path,
      // whatever the event's member is.
      self.forget(sender, path);
    } else if (g_strcmp0(iface, "org.freedesktop.DBus") == 0 &&
               g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0) {
      // Only a connection that went takes what is remembered of it: one that comes has nothing
      // remembered yet, and connections come and go on the bus all the time (every client of
      // it, the toolkits' helper processes), which must not cost every application its memory.
      GVariant* body = g_dbus_message_get_body(message);
      const gchar* name = nullptr;
      const gchar* old_owner = nullptr;
      const gchar* new_owner = nullptr;
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
        g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
        // Only unique names, which start with ':', are forgotten, and only when the new owner is
        // empty. Example: name ":1.42" with old owner ":1.42" and new owner "" calls
        // forget_bus(":1.42").
        if (name != nullptr && name[0] == ':' && new_owner != nullptr && new_owner[0] == '\0') self.forget_bus(name);
        // A registry that comes (late, or again) knows none of the announcements asked of the
        // one before, and toolkits send only what it says someone listens for.
        if (g_strcmp0(name, kRegistry) == 0 && new_owner != nullptr && new_owner[0] != '\0') {
          // Set here on GDBus's thread and read by a11y_bus, which then registers the events
          // again.
          self.registry_came_.store(true);
        }
      } else {
        // A NameOwnerChanged whose body cannot be read says nothing about who went, so every kept
        // element is dropped.
        self.forget_all();
      }
    }
    return message;
  }

  // Whether a registry took its name since this was last asked.
  bool registry_came() { return registry_came_.exchange(false); }

  static guint add_filter(GDBusConnection* bus, const std::shared_ptr<Memory>& memory) {
    // GDBus holds a heap copy of the shared_ptr and frees it through the destroy notify. Memory
    // therefore outlives any late run of the filter, even after Impl is gone.
    return g_dbus_connection_add_filter(bus, &Memory::on_message, new std::shared_ptr<Memory>(memory),
                                        [](gpointer p) { delete static_cast<std::shared_ptr<Memory>*>(p); });
  }

 private:
  std::mutex mutex_;
  // Keyed first by the connection's bus name and then by object path, so forget_bus drops one
  // application in a single erase.
  std::map<std::string, std::map<std::string, Remembered>> parts_;  // bus → path → parts
  // Kept equal to the sum of the inner map sizes of parts_.
  std::size_t size_ = 0;
  // Keyed by (bus, path), with the epoch of the element's last announced change.
  std::map<std::pair<std::string, std::string>, std::uint64_t> changed_;
  // Raised by every forget, forget_bus, forget_all and forget_peers.
  std::uint64_t epoch_ = 0;
  // keep() refuses any read whose `since` is below this.
  std::uint64_t floor_ = 0;
  std::map<std::string, Peer> peers_;
  // Connections gone since epoch `departed_floor_`, each with the epoch it went at.
  std::map<std::string, std::uint64_t> departed_;
  std::uint64_t departed_floor_ = 0;
  // Atomic because on_message sets it outside the mutex.
  std::atomic<bool> registry_came_{false};
};

// Holds the session and accessibility connections, the filter's id on the latter, and the shared
// Memory. `calls` points at Atspi's counter and is set in Atspi's constructor.
struct Atspi::Impl {
  std::atomic<std::uint64_t>* calls = nullptr;
  // Guards session, a11y and filter. It is held only while they are checked or swapped, never
  // across a D-Bus call.
  std::mutex mutex;
  Bus session;
  Bus a11y;
  guint filter = 0;
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();

  ~Impl() {
    // The filter's own shared_ptr copy keeps Memory alive until GDBus lets go of it.
    if (a11y && filter != 0) g_dbus_connection_remove_filter(a11y.get(), filter);
  }

  Variant counted(GDBusConnection* bus, const char* destination, const char* path, const char* iface,
                  const char* method, GVariant* params, const char* reply, Deadline deadline) {
    // This counts only the calls that call() will actually send, matching its early return on no
    // bus or no time left.
    if (bus != nullptr && remaining_ms(deadline)) calls->fetch_add(1, std::memory_order_relaxed);
    return call(bus, destination, path, iface, method, params, reply, deadline);
  }

  Bus session_bus() {
    const std::lock_guard lock(mutex);
    // A closed session connection is dropped and replaced on this same call.
    if (session && g_dbus_connection_is_closed(session.get()) != 0) session.reset();
    if (!session) {
      if (auto address = session_bus_address()) session = connect(*address);
    }
    return ref(session.get());
  }

  Bus a11y_bus(Deadline deadline) {
    Bus known;
    {
      const std::lock_guard lock(mutex);
      // A closed connection takes its filter and all kept data with it. Connection names are
      // unique only for one daemon's life, so peers are forgotten too.
      if (a11y && g_dbus_connection_is_closed(a11y.get()) != 0) {
        g_dbus_connection_remove_filter(a11y.get(), filter);
        filter = 0;
        a11y.reset();
        memory->forget_peers();
        memory->forget_all();
      }
      if (a11y) {
        // The usual path: a live connection and no new registry since the last check.
        if (!memory->registry_came()) return ref(a11y.get());
        known = ref(a11y.get());
      }
    }
    if (known) {
      // This runs outside the lock because it makes D-Bus calls.
      register_events(known.get(), deadline);
      memory->forget_all();  // nothing was announced while no registry passed the asks on
      return known;
    }
    std::optional<std::string> address;
    // AT_SPI_BUS_ADDRESS wins; otherwise the session bus's org.a11y.Bus service is asked for the
    // address.
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
      address = env;
    } else {
      Bus s = session_bus();
      Variant reply =
          counted(s.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", deadline);
      if (!reply) return nullptr;
      const gchar* text = nullptr;
      g_variant_get(reply.get(), "(&s)", &text);
      if (text != nullptr && *text != '\0') address = text;
    }
    if (!address) return nullptr;
    Bus fresh = connect(*address);
    if (!fresh) return nullptr;
    {
      const std::lock_guard lock(mutex);
      // Another thread may have connected while this one was off the lock. Its connection is kept,
      // and `fresh` is closed when it goes out of scope.
      if (a11y) return ref(a11y.get());
      // The filter is installed before any match rule is added, so no change signal that arrives
      // after AddMatch goes unseen.
      filter = Memory::add_filter(fresh.get(), memory);
      a11y = ref(fresh.get());
    }
    listen(fresh.get(), deadline);
    memory->forget_all();  // reads made while the registration was on its way are not kept
    return fresh;
  }

  // Asks the bus for the change announcements and the registry to have toolkits send them.
  // Until a toolkit has taken the registration nothing of it may be remembered: the registry
  // announces it before it answers, and the toolkit reads its messages in order, so anything
  // it answers after this returns comes after it sends announcements.
  void listen(GDBusConnection* bus, Deadline deadline) {
    for (const char* rule : {"type='signal',interface='org.a11y.atspi.Event.Object'",
                             "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'"}) {
      // Results are ignored: a reply of any type is accepted and a failed AddMatch only means
      // fewer signals.
      counted(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
              g_variant_new("(s)", rule), nullptr, deadline);
    }
    register_events(bus, deadline);
  }

  void register_events(GDBusConnection* bus, Deadline deadline) {
    for (const char* event : kChangeEvents) {
      // Each registration sends the event name with an empty string array and an empty string.
      // Failures are ignored, and once the deadline has passed nothing is sent.
      counted(bus, kRegistry, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
              g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr, deadline);
    }
  }

  Variant call_object(const AtspiRef& r, const char* iface, const char* method, GVariant* params, const char* reply,
                      Deadline deadline) {
    // Every object call fetches the bus first, which may connect, reconnect or register the events
    // again.
    Bus bus = a11y_bus(deadline);
    return counted(bus.get(), r.bus.c_str(), r.path.c_str(), iface, method, params, reply, deadline);
  }

  Variant property(const AtspiRef& r, const char* name, Deadline deadline) {
    // The named property is read from the Accessible interface; the wrapped value is unboxed and
    // returned owned.
    Variant reply = call_object(r, kProperties, "Get", g_variant_new("(ss)", kAccessible, name), "(v)", deadline);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  // In coordinates of `frame` (an AtspiCoordType).
  std::optional<Rect> extents(const AtspiRef& ref, std::uint32_t frame, Deadline deadline);

  // Below `r`, up to `count` elements in all of `states` and, when `roles` are given, in one of them.
  std::optional<std::vector<AtspiRef>> matches(const AtspiRef& r, std::uint64_t states, std::int32_t count,
                                               Deadline deadline, const std::vector<std::uint32_t>& roles = {});

  std::optional<std::vector<AtspiRef>> read_children(const AtspiRef& r, Deadline deadline) {
    // Example: ChildCount 3 leads to one GetChildren call. ChildCount 5000 leads to 2048
    // GetChildAtIndex calls, which stop early at the first failed one. A non-integer count gives
    // nullopt, and zero or a negative count gives an empty list.
    Variant count = property(r, "ChildCount", deadline);
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    const std::int32_t n = g_variant_get_int32(count.get());
    if (n <= 0) return std::vector<AtspiRef>{};
    if (n <= kMaxChildren) {
      Variant reply = call_object(r, kAccessible, "GetChildren", nullptr, "(a(so))", deadline);
      if (!reply) return std::nullopt;
      Variant array(g_variant_get_child_value(reply.get(), 0));
      return references(array.get());
    }
    std::vector<AtspiRef> out;
    for (std::int32_t i = 0; i < kMaxChildren; ++i) {
      Variant reply = call_object(r, kAccessible, "GetChildAtIndex", g_variant_new("(i)", i), "((so))", deadline);
      if (!reply) break;
      Variant child(g_variant_get_child_value(reply.get(), 0));
      // A child reference to no object is skipped, so the list can hold fewer than the indices
      // asked.
      if (auto c = reference(child.get())) out.push_back(std::move(*c));
    }
    return out;
  }
};

// Impl counts its calls into calls_ through this pointer.
Atspi::Atspi() : impl_(std::make_unique<Impl>()) { impl_->calls = &calls_; }
Atspi::~Atspi() = default;

bool Atspi::enabled(Deadline deadline) {
  // With AT_SPI_BUS_ADDRESS set, the session bus's status check is skipped; only reaching the
  // accessibility bus counts.
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env == nullptr || *env == '\0') {
    Bus session = impl_->session_bus();
    Variant reply = impl_->counted(session.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Get",
                                   g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), "(v)", deadline);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    // A missing, non-boolean or false IsEnabled all read as disabled.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value) == 0) {
      return false;
    }
  }
  return impl_->a11y_bus(deadline) != nullptr;
}

bool Atspi::set_enabled(bool on, Deadline deadline) {
  Bus session = impl_->session_bus();
  Variant reply =
      impl_->counted(session.get(), "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
                     g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)),
                     nullptr, deadline);
  // True means only that the Set call got a reply within the deadline.
  return reply != nullptr;
}

std::optional<std::vector<AtspiRef>> Atspi::applications(Deadline deadline) {
  // The registry's root lists one child per application. Because it is addressed by the registry's
  // name, the bus may start the registry.
  Variant reply =
      impl_->call_object(AtspiRef{kRegistry, kRootPath}, kAccessible, "GetChildren", nullptr, "(a(so))", deadline);
  if (!reply) return std::nullopt;
  Variant array(g_variant_get_child_value(reply.get(), 0));
  return references(array.get());
}

std::optional<std::int32_t> Atspi::pid(const std::string& bus, Deadline deadline) {
  if (auto known = impl_->memory->recall_peer(bus, &Peer::pid)) return known;
  // Taken before the call, so a departure announced while it runs stops the answer from being
  // kept.
  const auto since = impl_->memory->now();
  Bus a11y = impl_->a11y_bus(deadline);
  Variant reply = impl_->counted(a11y.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)", deadline);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  // Zero and values above INT32_MAX are rejected, so the pid fits the signed result.
  if (pid == 0 || pid > 0x7fffffffU) return std::nullopt;
  impl_->memory->keep_peer(bus, &Peer::pid, static_cast<std::int32_t>(pid), since);
  return static_cast<std::int32_t>(pid);
}

std::optional<Atspi::Toolkit> Atspi::toolkit(const std::string& bus, Deadline deadline) {
  if (auto known = impl_->memory->recall_peer(bus, &Peer::toolkit)) return known;
  const auto since = impl_->memory->now();
  const AtspiRef root{bus, kRootPath};
  const auto read = [&](const char* name) -> std::optional<std::string> {
    Variant reply = impl_->call_object(root, kProperties, "Get",
                                       g_variant_new("(ss)", "org.a11y.atspi.Application", name), "(v)", deadline);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    Variant owned(value);
    // A value that is not a string reads as an empty string and is still kept; only a failed call
    // gives nullopt.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::string();
    return std::string(g_variant_get_string(value, nullptr));
  };
  auto name = read("ToolkitName");
  if (!name) return std::nullopt;
  auto version = read("Version");
  // Both properties must be read, or nothing is kept and nullopt is returned.
  if (!version) return std::nullopt;
  Toolkit out{std::move(*name), std::move(*version)};
  impl_->memory->keep_peer(bus, &Peer::toolkit, out, since);
  return out;
}

std::size_t Atspi::connections_known() const { return impl_->memory->peers_known(); }

std::optional<std::uint32_t> Atspi::role(const AtspiRef& ref, Deadline deadline) {
  if (auto known = impl_->memory->recall(ref, &Remembered::role)) return known;
  const auto since = impl_->memory->now();
  Variant reply = impl_->call_object(ref, kAccessible, "GetRole", nullptr, "(u)", deadline);
  if (!reply) return std::nullopt;
  guint32 role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  // The role is kept only when the call answered.
  impl_->memory->keep(ref, &Remembered::role, std::uint32_t{role}, since);
  return role;
}

std::optional<std::string> Atspi::text(const AtspiRef& ref, const char* property, Deadline deadline) {
  const bool name = std::string_view(property) == "Name";
  // Any property other than "Name" shares the description slot.
  const auto part = name ? &Remembered::name : &Remembered::description;
  if (auto known = impl_->memory->recall(ref, part)) return known;
  const auto since = impl_->memory->now();
  Variant value = impl_->property(ref, property, deadline);
  // A failed read or a non-string value gives nullopt and nothing is kept.
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  std::string out(g_variant_get_string(value.get(), nullptr));
  impl_->memory->keep(ref, part, out, since);
  return out;
}

std::optional<Rect> Atspi::extents(const AtspiRef& ref, Deadline deadline) {
  return impl_->extents(ref, ATSPI_COORD_TYPE_SCREEN, deadline);
}

std::optional<Rect> Atspi::extents_in_parent(const AtspiRef& ref, Deadline deadline) {
  return impl_->extents(ref, ATSPI_COORD_TYPE_PARENT, deadline);
}

std::optional<Rect> Atspi::Impl::extents(const AtspiRef& ref, std::uint32_t frame, Deadline deadline) {
  Variant reply =
      call_object(ref, kComponent, "GetExtents", g_variant_new("(u)", guint32{frame}), "((iiii))", deadline);
  if (!reply) return std::nullopt;
  gint32 x = 0;
  gint32 y = 0;
  gint32 w = 0;
  gint32 h = 0;
  g_variant_get(reply.get(), "((iiii))", &x, &y, &w, &h);
  // Example: GetExtents answering (INT32_MIN, 0, 10, 10) gives nullopt, because an x or y of
  // INT32_MIN is taken as no position.
  if (x == std::numeric_limits<gint32>::min() || y == std::numeric_limits<gint32>::min()) return std::nullopt;
  return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
}

std::optional<std::vector<AtspiRef>> Atspi::children(const AtspiRef& ref, Deadline deadline) {
  if (auto known = impl_->memory->recall(ref, &Remembered::children)) return known;
  const auto since = impl_->memory->now();
  auto out = impl_->read_children(ref, deadline);
  // Only a successful read is kept; a failed one is asked again next time.
  if (out) impl_->memory->keep(ref, &Remembered::children, *out, since);
  return out;
}

std::optional<AtspiRef> Atspi::parent(const AtspiRef& ref, Deadline deadline) {
  Variant value = impl_->property(ref, "Parent", deadline);
  // The Parent property is a (so) pair; a reference to the null object becomes nullopt.
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
  return reference(value.get());
}

void Atspi::forget_children(const AtspiRef& ref) { impl_->memory->forget_children(ref); }

std::optional<std::vector<AtspiRef>> Atspi::windows(const AtspiRef& root, Deadline deadline) {
  Variant reply = impl_->call_object(root, kAccessible, "GetChildren", nullptr, "(a(so))", deadline);
  if (!reply) return std::nullopt;
  Variant array(g_variant_get_child_value(reply.get(), 0));
  auto out = references(array.get());
  // The reply is read in full and cut to 2048 windows afterwards. Windows are never remembered.
  if (out.size() > static_cast<std::size_t>(kMaxChildren)) out.resize(kMaxChildren);
  return out;
}

std::optional<AtspiRef> Atspi::child_at_point(const AtspiRef& ref, int x, int y, Deadline deadline) {
  // The point is taken in screen coordinates.
  Variant reply = impl_->call_object(ref, kComponent, "GetAccessibleAtPoint",
                                     g_variant_new("(iiu)", gint32{x}, gint32{y}, guint32{ATSPI_COORD_TYPE_SCREEN}),
                                     "((so))", deadline);
  if (!reply) return std::nullopt;
  Variant child(g_variant_get_child_value(reply.get(), 0));
  return reference(child.get());
}

std::optional<std::uint64_t> Atspi::states(const AtspiRef& ref, Deadline deadline) {
  Variant reply = impl_->call_object(ref, kAccessible, "GetState", nullptr, "(au)", deadline);
  if (!reply) return std::nullopt;
  Variant words(g_variant_get_child_value(reply.get(), 0));
  std::uint64_t bits = 0;
  // The state set arrives as 32-bit words: word 0 fills bits 0 to 31, word 1 fills bits 32 to 63,
  // and any later words are ignored. Example: [0x2, 0x1] gives 0x100000002.
  const gsize n = std::min<gsize>(g_variant_n_children(words.get()), 2);
  for (gsize i = 0; i < n; ++i) {
    guint32 word = 0;
    g_variant_get_child(words.get(), i, "u", &word);
    bits |= static_cast<std::uint64_t>(word) << (32 * i);
  }
  return bits;
}

std::optional<std::vector<AtspiRef>> Atspi::Impl::matches(const AtspiRef& r, std::uint64_t states, std::int32_t count,
                                                          Deadline deadline, const std::vector<std::uint32_t>& roles) {
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, type("ai"));
  // The 64-bit state mask goes as two 32-bit words, the low word first, as GetState returns them.
  g_variant_builder_add(&wanted, "i", static_cast<gint32>(states & 0xffffffffU));
  g_variant_builder_add(&wanted, "i", static_cast<gint32>(states >> 32));
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, type("a{ss}"));
  // Roles go as a bit set, as states do.
  GVariantBuilder role_bits;
  g_variant_builder_init(&role_bits, type("ai"));
  if (!roles.empty()) {
    std::array<std::uint32_t, 4> words{};
    for (const auto role : roles) {
      // The role set spans 128 bits, and roles of 128 or more are left out. Example: role 40 sets
      // bit 8 of word 1.
      if (role < 32 * words.size()) words[role / 32] |= std::uint32_t{1} << (role % 32);
    }
    for (const auto word : words) g_variant_builder_add(&role_bits, "i", static_cast<gint32>(word));
  }
  GVariantBuilder interfaces;
  g_variant_builder_init(&interfaces, type("as"));
  const gint32 all = ATSPI_Collection_MATCH_ALL;
  const gint32 any = ATSPI_Collection_MATCH_ANY;
  // Each element must hold all wanted states. Roles match if any is present when given, or all of
  // an empty set otherwise. Attributes and interfaces stay empty.
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &wanted, all, &attributes, all, &role_bits,
                                 roles.empty() ? all : any, &interfaces, all, FALSE);
  Variant reply = call_object(
      r, kCollection, "GetMatches",
      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, guint32{ATSPI_Collection_SORT_ORDER_CANONICAL}, count, TRUE),
      "(a(so))", deadline);
  if (!reply) return std::nullopt;
  Variant array(g_variant_get_child_value(reply.get(), 0));
  return references(array.get());
}

std::optional<std::optional<AtspiRef>> Atspi::focused_below(const AtspiRef& ref, Deadline deadline) {
  // The outer nullopt means the call failed; an empty inner value means nothing below is focused.
  auto found = impl_->matches(ref, std::uint64_t{1} << ATSPI_STATE_FOCUSED, 1, deadline);
  if (!found) return std::nullopt;
  if (found->empty()) return std::optional<AtspiRef>{};
  return std::optional<AtspiRef>{std::move(found->front())};
}

std::optional<std::vector<AtspiRef>> Atspi::focused_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline) {
  return impl_->matches(ref, std::uint64_t{1} << ATSPI_STATE_FOCUSED, limit, deadline);
}

std::optional<std::vector<AtspiRef>> Atspi::showing_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline) {
  return impl_->matches(ref, std::uint64_t{1} << ATSPI_STATE_SHOWING, limit, deadline);
}

std::optional<std::vector<AtspiRef>> Atspi::showing_menus_below(const AtspiRef& ref, std::int32_t limit,
                                                                Deadline deadline) {
  // An element matches when it is showing and is either a menu or a popup menu.
  return impl_->matches(ref, std::uint64_t{1} << ATSPI_STATE_SHOWING, limit, deadline,
                        {ATSPI_ROLE_MENU, ATSPI_ROLE_POPUP_MENU});
}

std::optional<std::vector<AtspiRef>> Atspi::visible_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline) {
  return impl_->matches(ref, std::uint64_t{1} << ATSPI_STATE_VISIBLE, limit, deadline);
}

AxElementRef AtspiElement::system_wide() {
  // A system-wide element holds no references and has no pid.
  return std::make_shared<AtspiElement>(Kind::SystemWide, 0, std::vector<AtspiRef>{}, Placement{}, false, nullptr);
}

AxElementRef AtspiElement::application(std::int32_t pid, std::vector<AtspiRef> roots, double scale) {
  return std::make_shared<AtspiElement>(Kind::Application, pid, std::move(roots), Placement{scale, {}}, false, nullptr);
}

AxElementRef AtspiElement::object(AtspiRef ref, double scale, bool listed, Showing showing) {
  return object(std::move(ref), Placement{scale, {}}, listed, std::move(showing));
}

AxElementRef AtspiElement::object(AtspiRef ref, const Placement& placement, bool listed, Showing showing) {
  // An object element holds exactly one reference, the one ref() returns.
  return std::make_shared<AtspiElement>(Kind::Object, 0, std::vector<AtspiRef>{std::move(ref)}, placement, listed,
                                        std::move(showing));
}

AxElementRef AtspiElement::process(std::int32_t pid) {
  return std::make_shared<AtspiElement>(Kind::Process, pid, std::vector<AtspiRef>{}, Placement{}, false, nullptr);
}

std::string AtspiElement::identity() const {
  switch (kind_) {
    case Kind::SystemWide: return "system-wide";
    case Kind::Application: return "application:" + std::to_string(pid_);
    case Kind::Process: return "process:" + std::to_string(pid_);
    case Kind::Object: break;
  }
  // Example: bus ":1.42" and path "/org/a11y/atspi/accessible/7" give
  // ":1.42/org/a11y/atspi/accessible/7".
  return ref().bus + ref().path;
}

std::optional<std::uint32_t> AtspiElement::role(Atspi& atspi, Deadline deadline) const {
  const std::lock_guard lock(mutex_);
  // A failed read is cached too, so this element never asks again. The lock is held across the
  // D-Bus call.
  if (!role_) role_ = atspi.role(ref(), deadline);
  return *role_;
}

std::optional<Rect> AtspiElement::extents(Atspi& atspi, Deadline deadline) const {
  const std::lock_guard lock(mutex_);
  if (!extents_) {
    // Without a known placement nothing is asked, and the element reports no extents.
    auto e = placement_.known ? atspi.extents(ref(), deadline) : std::nullopt;
    const double s = placement_.scale;
    // Example: scale 2 and origin (100, 50) turn extents (10, 20, 30, 40) into (120, 90, 60, 80).
    if (e) *e = Rect{e->x * s + placement_.origin.x, e->y * s + placement_.origin.y, e->width * s, e->height * s};
    extents_ = e;
  }
  return *extents_;
}

std::string ax_role_name(std::uint32_t atspi_role) {
  // Several AT-SPI roles share one AX name, and any role not listed gives "AXUnknown".
  switch (atspi_role) {
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
    case ATSPI_ROLE_AUTOCOMPLETE: return "AXTextField";
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_DOCUMENT_TEXT: return "AXTextArea";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_PARAGRAPH: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_DESKTOP_ICON: return "AXImage";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    case ATSPI_ROLE_TABLE: return "AXTable";
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE: return "AXOutline";
    case ATSPI_ROLE_TABLE_ROW: return "AXRow";
    case ATSPI_ROLE_LIST_ITEM:
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TREE_ITEM: return "AXCell";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_TOOL_TIP: return "AXHelpTag";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_HTML_CONTAINER: return "AXWebArea";
    // These container roles all read as an AX group.
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_HEADER:
    case ATSPI_ROLE_FOOTER:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_CANVAS:
    case ATSPI_ROLE_DRAWING_AREA:
    case ATSPI_ROLE_ARTICLE:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_BLOCK_QUOTE: return "AXGroup";
    default: break;
  }
  return "AXUnknown";
}

std::optional<std::string> ax_subrole_name(std::uint32_t atspi_role) {
  // Only password text gets a subrole; every other role has none.
  if (atspi_role == ATSPI_ROLE_PASSWORD_TEXT) return std::string(ax::kSecureTextFieldSubrole);
  return std::nullopt;
}

}  // namespace capture_macos::x11
