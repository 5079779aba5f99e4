// The GTK backend on a real display, session bus and WebKit (run under with-display): the
// page served under the policy talks to the native side both ways, and the status item is
// read by a StatusNotifierWatcher of this test that appears only after the item exists.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "gtk_parts.hpp"
#include "shell/brotli_asset.hpp"
#include "shell/gtk.hpp"
#include "shell/page_context.hpp"
#include "test_tools/eventually.hpp"

namespace shell {
namespace {

// Parses with nlohmann, which throws on invalid text, so expectations compare JSON values and
// ignore key order and spacing, e.g. {"n":1,"text":"한글"} equals {"text":"한글","n":1}.
nlohmann::json js(const std::string& text) { return nlohmann::json::parse(text); }

// Runs the command through the shell and returns everything it wrote to standard output; the exit
// status is dropped, and an empty string comes back when popen itself fails.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    // fread returns 0 at end of stream or on error, which ends the loop; each pass appends only
    // the n bytes actually read.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The inline script sets window.inlineRan, but the CSP set in the test below has default-src
// 'self' and no 'unsafe-inline' for scripts, so the report expects false; only /assets/t.js runs.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<script>window.inlineRan = true;</script>
<script src="/assets/t.js"></script>
</head><body style="margin: 0">page</body></html>)HTML";

// The page's end of the bridge, written out: each command goes as the JSON text of
// {"id", "name", "args"}; answers (their envelope text, by id) and events come through
// window.__velotraReceive, several per call when they queue up.
constexpr std::string_view kScript = R"JS((async () => {
  const handler = window.webkit.messageHandlers.velotra;
  const pending = new Map();
  let nextId = 1;
  let handovers = 0;
  const flood = [];
  const snapshots = { count: 0, last: -1, mostInOneCall: 0, ahead: 0 };
  const paced = { count: 0, lastAt: 0, last: "" };
  const answeredAt = new Map();
  window.__velotraReceive = (ids, names, payloads) => {
    handovers++;
    let inCall = 0;
    for (let i = 0; i < ids.length; i++) {
      const id = ids[i];
      if (id === 0) {
        if (names[i] === "flood") {
          flood.push(JSON.parse(payloads[i]).seq);
        } else if (names[i] === "smart-capture-updated") {
          paced.count++;
          paced.last = payloads[i];
          paced.lastAt = performance.now();
        } else if (names[i] === "companion-updated") {
          const seq = JSON.parse(payloads[i]).seq;
          snapshots.count++;
          snapshots.mostInOneCall = Math.max(snapshots.mostInOneCall, ++inCall);
          // Snapshot N was made after flood event N: it never comes before that.
          if (seq >= flood.length || seq <= snapshots.last) snapshots.ahead++;
          snapshots.last = seq;
        } else {
          invoke("got", { name: names[i], payload: payloads[i] });
        }
        continue;
      }
      const resolve = pending.get(id);
      if (!resolve) continue;
      pending.delete(id);
      answeredAt.set(id, flood.length);
      resolve(JSON.parse(payloads[i]));
    }
  };
  // Posts the message `rest` (its text after the id) as a new call; resolves with its envelope.
  const post = (rest) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    handler.postMessage(`{"id":${id}` + rest);
  });
  const message = (fields) => "," + JSON.stringify(fields).slice(1);
  const invoke = async (name, args) => {
    const reply = await post(message({ name, args }));
    if (reply.ok === true) return reply.value;
    throw reply.error;
  };
  const echo = await invoke("echo", { text: "한글", n: 1 });
  let unknown = null;
  try { await invoke("nope", {}); } catch (e) { unknown = e; }
  const bare = await post(message({ name: "bare" }));
  // Messages without a call id first have nobody to answer; the shell drops them unread.
  for (const m of [{ name: "refused", args: {} }, 42, "not json", JSON.stringify(["refused", {}]),
                   JSON.stringify({ name: "refused", args: {}, id: 1e6 })]) handler.postMessage(m);
  const malformed = await Promise.all([
    "}",
    message({ name: 7, args: {} }),
    message({ args: {} }),
    message({ name: "refused", args: [] }),
    message({ name: "refused", args: null }),
    ',"name":"refused","args":{}',
  ].map(post));
  const corrupt = await Promise.all(["/assets/overstated.js", "/assets/understated.js"].map((src) =>
    new Promise((resolve) => {
      const script = document.createElement("script");
      script.src = src;
      script.onload = () => resolve("loaded");
      script.onerror = () => resolve("refused");
      document.head.append(script);
    })));
  const shellScript = "velotra" in window;
  const pad = 16 * 1024 * 1024 + 1 - `{"id":${nextId},"pad":""}`.length;
  const oversized = await post(`,"pad":"${"x".repeat(pad)}"}`);
  // Answers that come long after their message (a picker the user takes a while with).
  const late = [];
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (let i = 0; i < 2; i++) {
    const answer = invoke("late", { i });
    for (let j = 0; j < 6; j++) {
      await invoke("bare", {});
      await pause(250);
    }
    late.push(await answer);
  }
  await invoke("late-done", { late });
  // A flood of events around an answer: the answer comes after the events made before it
  // and before those made after it, and the events reach the page in few calls. Snapshots
  // in the flood come at most one a call, the latest of them last, never before what was
  // made ahead of them.
  const before = handovers;
  const floodId = nextId;
  await invoke("flood", {});
  while (flood.length < 20000 || snapshots.last !== 19999) await pause(20);
  await invoke("flood-done", {
    answeredAt: answeredAt.get(floodId), count: flood.length, inOrder: flood.every((s, i) => s === i),
    fewCalls: (handovers - before) * 10 <= flood.length,
    snapshots: { last: snapshots.last, mostInOneCall: snapshots.mostInOneCall, ahead: snapshots.ahead,
                 fewer: snapshots.count * 10 <= flood.length },
  });
  // Snapshots made one a millisecond reach the page at most one a frame (16 ms): each was
  // handed over after the command was sent and before the last of them arrived.
  const pacedStart = performance.now();
  await invoke("paced", {});
  while (paced.count === 0 || JSON.parse(paced.last).seq !== 299) await pause(20);
  await invoke("paced-done", { framed: paced.count <= Math.floor((paced.lastAt - pacedStart) / 16) + 2 });
  await invoke("report", { r: [echo, unknown, bare, malformed, corrupt, window.inlineRan === true, shellScript, oversized] });
  location.href = "https://example.invalid/";
  setTimeout(() => invoke("still-here", { href: location.href, size: [window.innerWidth, window.innerHeight] }), 300);
})();)JS";

using testing::brotli;

// What the page and the status item did, as the driver thread waits for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  // Holds only the latest arguments per command name: "bare" is sent many times and the final
  // invoke("bare", {}) leaves "{}".
  std::map<std::string, std::string> commands;  // name -> args
  // Menu item ids, in the order the menu handler received them.
  std::vector<std::string> menu;
  std::vector<TrayEvent> tray;

  // Waits up to 300 s for pred, which is evaluated with the mutex held so it may read the fields
  // directly; returns false on timeout, which the callers turn into failed expectations.
  template <typename P>
  bool wait(P pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(300), [&] { return pred(); });
  }
  // Applies the change under the lock, then notifies after releasing it, so a woken waiter
  // re-checks its predicate without blocking on this thread.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Takes ownership of the error and frees it; a null error gives "no reply".
std::string call_error(GError* error) {
  std::string text = error != nullptr ? error->message : "no reply";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One dbusmenu entry as read back; the defaults stand when the item leaves a property out.
struct Layout {
  std::string label;
  bool enabled = true;
  std::string type;
  std::int32_t id = 0;
};

// (ia{sv}av) -> the item's children, flattened.
void read_children(GVariant* node, std::vector<Layout>& out) {
  // Child 2 of (ia{sv}av) is the av of children; only this one level is read, grandchildren are
  // not visited.
  GVariant* children = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child arrives boxed in a variant and is unwrapped to its own (ia{sv}av).
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Layout item;
    GVariant* props = g_variant_get_child_value(child, 1);
    g_variant_get_child(child, 0, "i", &item.id);
    const gchar* text = nullptr;
    // "&s" borrows the string from props, so it is copied into the std::string before props is
    // released below.
    if (g_variant_lookup(props, "label", "&s", &text)) item.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled != FALSE;
    if (g_variant_lookup(props, "type", "&s", &text)) item.type = text;
    out.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

// Just enough of the watcher interface for an item to register and to see that a host exists.
constexpr const char* kWatcherXml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
</interface></node>)XML";

// The test's own watcher, on its own connection and main context (of the driver thread).
struct Watcher {
  // A private main context, so the watcher's D-Bus traffic is dispatched only when this thread
  // iterates it, apart from the app's GTK loop on the main thread.
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  std::string registered;

  Watcher() {
    // Pushed before the connection and the object registration in appear(), so incoming method
    // calls are dispatched in this context; the pop in the destructor must run on the same thread.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A separate bus connection with its own unique name, so the app sees the watcher as another
    // peer on the session bus.
    connection = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // EXPECT rather than ASSERT because a constructor cannot return early; connection may stay
    // null, and the destructor checks for that.
    EXPECT_NE(connection, nullptr) << call_error(error);
  }
  ~Watcher() {
    // Released in reverse order of construction: connection first, then the context is popped and
    // dropped.
    if (connection != nullptr) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // The object is registered before the well-known name is requested, so an item that reacts to
  // the name appearing finds a working RegisterStatusNotifierItem at once.
  void appear() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // The lambdas capture nothing, so they convert to the C function pointers GDBus wants; the
    // Watcher reaches them through the user_data pointer passed at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          // The service string is borrowed from params and copied into registered; that name is
          // where call() sends everything afterwards.
          g_variant_get(params, "(&s)", &service);
          static_cast<Watcher*>(self)->registered = service;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) -> GVariant* {
          // Every property read answers TRUE; the interface has only
          // IsStatusNotifierHostRegistered, so the item is told a host exists.
          return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    // Claims the watcher's well-known name; the result code in the reply is not inspected, only
    // that a reply came.
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4U), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // An ASSERT in a void function only returns from appear(); the failure is recorded and
    // wait_registered then runs out its 30 s.
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
  }

  // Polls every 5 ms for up to 30 s; each poll runs one non-blocking iteration of the private
  // context, which is where the registration handler runs and sets registered.
  bool wait_registered() {
    return test_tools::eventually(
        [&] {
          if (registered.empty()) g_main_context_iteration(context, FALSE);
          return !registered.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
  }

  // A blocking call to the registered item with a 10 s timeout; the caller owns the reply, and on
  // failure it gets null with the error text in error_text when given.
  GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args,
                 std::string* error_text) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, registered.c_str(), path.c_str(), iface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr && error_text != nullptr) *error_text = call_error(error);
    return reply;
  }
};

// Takes ownership of bytes and releases them; null gives "(none)", so a missing body is told apart
// from an empty one.
std::string text_of(GBytes* bytes) {
  if (bytes == nullptr) return "(none)";
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

// The page's first files are decoded ahead, once each: fonts are left to their request, a
// file that does not decode to its size is left to the request that answers the failure, and
// a file asked for before its turn is not decoded and held for nobody.
TEST(GtkEarlyAssets, DecodesThePagesFirstFilesOnceEach) {
  const std::string html = "<!doctype html><title>t</title>";
  const std::string script = "window.early = true;";
  const std::string packed_html = brotli(html);
  const std::string packed_script = brotli(script);
  const std::string packed_css = brotli("p{}");
  const std::string packed_font = brotli("wOF2");
  // asked.css is asked for before start, short.js declares one byte more than it decodes to,
  // f.woff2 is a font and plain.js is stored uncompressed: each covers a case the test header
  // names.
  const std::vector<EmbeddedAsset> assets = {
      {"/index.html", packed_html, AssetEncoding::Brotli, html.size()},
      {"/assets/a.js", packed_script, AssetEncoding::Brotli, script.size()},
      {"/assets/asked.css", packed_css, AssetEncoding::Brotli, 3},
      {"/assets/short.js", packed_script, AssetEncoding::Brotli, script.size() + 1},
      {"/assets/f.woff2", packed_font, AssetEncoding::Brotli, 4},
      {"/assets/plain.js", "plain", AssetEncoding::Identity, 0},
  };
  gtk::EarlyAssets early;
  // Asked for before start(), so nothing is there yet; the loop below shows it is also never
  // decoded ahead afterwards.
  EXPECT_EQ(text_of(early.take(assets[2])), "(none)");
  early.start(assets);
  // join() waits for the background decoding, so the takes below see its final state.
  early.join();
  EXPECT_EQ(text_of(early.take(assets[0])), html);
  EXPECT_EQ(text_of(early.take(assets[1])), script);
  // A second take of every asset gives nothing: the HTML and script were handed out once, and the
  // other four were never held.
  for (const auto& asset : assets) EXPECT_EQ(text_of(early.take(asset)), "(none)") << asset.path;
  // What it has none of, the request decodes itself.
  EXPECT_EQ(text_of(gtk::asset_body(assets[2])), "p{}");
  // short.js decodes to one byte fewer than declared, so the body is refused as null.
  EXPECT_EQ(gtk::asset_body(assets[3]), nullptr);
}

// While the main loop is held, a flood of keyed tasks waits as one task a key, at the place
// of the newest; every other task waits and runs, in order.
TEST(GtkPostedTasks, AHeldLoopKeepsOneTaskAKeyAndEveryOtherTask) {
  auto tasks = std::make_shared<gtk::PostedTasks>();
  // The default context is owned by this thread until the release below, so nothing posted by the
  // poster thread can run in the meantime.
  ASSERT_TRUE(g_main_context_acquire(nullptr));  // held: posts from elsewhere wait
  std::vector<std::string> ran;
  // Each posted lambda captures a copy of held, so use_count() - 1 is the number of tasks still
  // stored and not yet run or dropped.
  auto held = std::make_shared<int>(0);  // one reference per waiting task
  long most_waiting = 0;
  std::thread poster([&] {
    // Even i posts under key "a" and odd i under "b"; every thousandth i, 0 through 99000, also
    // posts a plain task, 100 of them.
    for (int i = 0; i < 100000; ++i) {
      const std::string name = i % 2 == 0 ? "a" : "b";
      tasks->post_latest(name, [&ran, held, name, i] { ran.push_back(name + std::to_string(i)); });
      if (i % 1000 == 0) tasks->post([&ran, held, i] { ran.push_back("t" + std::to_string(i)); });
      // most_waiting is written only by the poster and read after join(), so it needs no lock.
      most_waiting = std::max(most_waiting, held.use_count() - 1);
    }
  });
  poster.join();
  tasks->drain(false);
  g_main_context_release(nullptr);
  // At most one waiting task per key (2) plus the 100 plain ones.
  EXPECT_LE(most_waiting, 2 + 100);
  // After the drain every captured copy was released, whether its task ran or was replaced.
  EXPECT_EQ(held.use_count(), 1);
  // 100 plain tasks plus one task per key: 102.
  ASSERT_EQ(ran.size(), 102U);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(ran[k], "t" + std::to_string(k * 1000));
  // The newest "a" is i = 99998, the last even number below 100000, and the newest "b" is 99999;
  // both run after every plain task because the last plain post, at 99000, came before them.
  EXPECT_EQ(ran[100], "a99998");
  EXPECT_EQ(ran[101], "b99999");
}

TEST(GtkShell, PageCommandsEventsPolicyAndStatusItem) {
  Seen seen;
  Context context = testing::page_context("Velotra Test", "app.velotra.shelltest");
  // The page later reports window.innerWidth/innerHeight as [1040, 780], showing no menu bar takes
  // space from it.
  context.config.window.width = 1040;
  context.config.window.height = 780;
  context.config.window.min_size = std::make_pair(720, 640);
  // Each channel told apart: the manager gets ARGB.
  context.config.window_icon = platform::RgbaImage{2, 1, {0x11, 0x22, 0x33, 0x44, 0xff, 0x00, 0x80, 0x7f}};
  // Without 'unsafe-inline' for scripts, the inline script in kPage is blocked while same-origin
  // files load.
  context.config.csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: https://asset.localhost";
  // The page's own script is served compressed; the other two lie about their size.
  const std::string script = brotli(kScript);
  const std::string corrupt = brotli("window.corruptRan = true;");
  // The two corrupt assets declare this size plus one and minus one, and the page expects both to
  // be refused.
  const std::size_t corrupt_size = std::string_view("window.corruptRan = true;").size();
  context.assets = {{"/index.html", kPage},
                    {"/assets/t.js", script, AssetEncoding::Brotli, kScript.size()},
                    {"/assets/overstated.js", corrupt, AssetEncoding::Brotli, corrupt_size + 1},
                    {"/assets/understated.js", corrupt, AssetEncoding::Brotli, corrupt_size - 1}};

  // Setup hands the App to the driver thread, so checks start only after setup, and with it the
  // tray, has finished.
  std::promise<App> ready;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    // Returning false before note() leaves "nope" unrecorded, and the shell answers the page with
    // "Command nope not found".
    if (call.name == "nope") return false;
    seen.note([&] { seen.commands[call.name] = call.args; });
    // The answer to "late" comes about 1.8 s later while the page keeps posting "bare" calls every
    // 250 ms, and late-done expects both answers in order.
    if (call.name == "late") std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    // 300 events about 1 ms apart; the page counts how many deliveries reach it against the 16 ms
    // frames that passed.
    if (call.name == "paced") {
      for (int i = 0; i < 300; ++i) {
        (void)app.emit("smart-capture-updated", R"({"seq":)" + std::to_string(i) + "}");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Each flood event is followed by a snapshot with the same seq, and the answer is resolved
    // just before event 10000, so the page records answeredAt = flood.length = 10000.
    if (call.name == "flood") {
      for (int i = 0; i < 20000; ++i) {
        if (i == 10000) call.responder.resolve("null");
        (void)app.emit("flood", R"({"seq":)" + std::to_string(i) + "}");
        (void)app.emit("companion-updated", R"({"seq":)" + std::to_string(i) + "}");
      }
    }
    // echo and late send their arguments back as the value; every other command answers null.
    call.responder.resolve(call.name == "echo" || call.name == "late" ? call.args : "null");
    return true;
  });
  builder.on_menu_event([&](const App&, const std::string& id) { seen.note([&] { seen.menu.push_back(id); }); });
  // The accelerator CmdOrCtrl+K is what the xdotool key press ctrl+k triggers later, giving the
  // menu event "t-accel".
  builder.menu([](const App& app) -> Result<Menu> {
    auto accel = app.menu_item("t-accel", "Accel", true, "CmdOrCtrl+K");
    if (!accel) return base::fail(accel.error());
    return Menu{MenuEntry::submenu("Velotra Test", {MenuEntry::of(*accel)})};
  });
  builder.setup([&](App& app) -> Result<void> {
    // Disabled status entry and enabled quit entry; the dbusmenu layout read later checks both
    // labels and flags.
    auto status = app.menu_item("t-status", "상태 · 대기 중", false);
    auto quit = app.menu_item("t-quit", "종료", true);
    if (!status || !quit) return base::fail(Error{"menu items"});
    TrayBuilder tray;
    tray.id = "t-tray";
    tray.icon = platform::RgbaImage{2, 1, {0, 0, 0, 255, 255, 0, 0, 255}};
    tray.icon_is_template = true;
    tray.menu = {MenuEntry::of(*status), MenuEntry::separator(), MenuEntry::of(*quit)};
    // With the menu not on left click, Activate arrives as a tray event and the item reports
    // ItemIsMenu false.
    tray.menu_on_left_click = false;
    tray.tooltip = "Velotra · 대기 중";
    tray.on_event = [&](const App&, const TrayEvent& e) { seen.note([&] { seen.tray.push_back(e); }); };
    // No watcher runs yet: the item is still created.
    if (auto built = app.build_tray(std::move(tray)); !built) return base::fail(built.error());
    // Set only after build_tray succeeded, so the driver's watcher always appears after the item
    // exists.
    ready.set_value(app);
    return {};
  });
  auto built = builder.build(context, make_gtk_backend());
  ASSERT_TRUE(built);
  App app = *built;

  // All checks run on this thread while the main thread sits in app.run; finish() ends that loop.
  std::thread driver([&] {
    App running = ready.get_future().get();
    // Called inside the failure messages of ASSERTs through the comma operator, so a failed check
    // still ends the main loop and the test does not hang.
    auto finish = [&] { running.exit(0); };

    // The page: its external script runs, the inline one does not, commands go both ways,
    // malformed messages and assets that do not decode to their size are refused, and no
    // script of the shell's own is in the page.
    ASSERT_TRUE(seen.wait([&] { return seen.commands.count("report") != 0; })) << (finish(), "no report");
    // std::map iterates in key order, so the names come out sorted; "nope" is absent and "got" and
    // "still-here" are not waited for yet.
    std::vector<std::string> names;
    for (const auto& [name, args] : seen.commands) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"bare", "echo", "flood", "flood-done", "late", "late-done", "paced",
                                               "paced-done", "report"}));
    EXPECT_EQ(js(seen.commands["paced-done"]), js(R"({"framed":true})"));
    // The arguments reach the command as the page wrote them.
    EXPECT_EQ(seen.commands["echo"], R"({"text":"한글","n":1})");
    // The last of the many "bare" calls carried {} as its arguments.
    EXPECT_EQ(seen.commands["bare"], "{}");
    // The envelope each of the six malformed posts gets back, hence nlohmann::json(6, malformed)
    // in the report.
    const nlohmann::json malformed = js(R"({"ok":false,"error":"malformed command message"})");
    EXPECT_EQ(
        js(seen.commands["report"]),
        (nlohmann::json{{"r",
                         {js(R"({"n":1,"text":"한글"})"),
                          "Command nope not found",
                          js(R"({"ok":true,"value":null})"),
                          nlohmann::json(6, malformed),
                          {"refused", "refused"},
                          false,
                          false,
                          js(R"({"ok":false,"error":"command message too large: more than 16777216 bytes"})")}}}));
    // The answer arrives after flood event 9999, all 20000 events arrive in order, and snapshots
    // come at most one per delivery with none ahead of its flood event.
    EXPECT_EQ(js(seen.commands["flood-done"]), js(R"({"answeredAt":10000,"count":20000,"inOrder":true,"fewCalls":true,
                     "snapshots":{"last":19999,"mostInOneCall":1,"ahead":0,"fewer":true}})"));
    // An event to the page; its default branch sends it back as a "got" command with the name and
    // the raw payload text.
    EXPECT_TRUE(running.emit("ping", R"({"k":["v",1]})"));
    EXPECT_TRUE(seen.wait([&] { return seen.commands.count("got") != 0; }));
    EXPECT_EQ(js(seen.commands["got"]), js(R"({"name":"ping","payload":"{\"k\":[\"v\",1]}"})"));
    // Navigation to another origin is refused; the page stays.
    EXPECT_TRUE(seen.wait([&] { return seen.commands.count("still-here") != 0; }));
    // The page sends late-done after both late answers arrived.
    EXPECT_TRUE(seen.wait([&] { return seen.commands.count("late-done") != 0; }));
    EXPECT_EQ(js(seen.commands["late-done"]), js(R"({"late":[{"i":0},{"i":1}]})"));
    // The page has the whole window: no menu bar takes a strip of it.
    EXPECT_EQ(js(seen.commands["still-here"]),
              js(R"({"href":"velotra-app://localhost/index.html","size":[1040,780]})"));

    // The menu's accelerator acts on the window, with no menu bar in it.
    // A real key press, through the X server to the focused window.
    EXPECT_EQ(std::system("xdotool search --sync --name '^Velotra Test$' windowfocus --sync %1 key ctrl+k"), 0);
    // The window manager's icon, as a taskbar reads it.
    EXPECT_EQ(command_output("xprop -id \"$(xdotool search --name '^Velotra Test$' | head -n 1)\" -notype "
                             "-f _NET_WM_ICON 32c _NET_WM_ICON"),
              "_NET_WM_ICON = 2, 1, 1141973555, 2147418240\n");
    // The menu event reaches the app from the key press alone.
    EXPECT_TRUE(seen.wait([&] { return !seen.menu.empty(); }));
    EXPECT_EQ(seen.menu, std::vector<std::string>{"t-accel"});

    // The status item: a watcher that appears later is told about it.
    Watcher watcher;
    // The item was built in setup with no watcher running; appearing now checks that the app
    // notices a watcher that comes later and registers with it.
    watcher.appear();
    ASSERT_TRUE(watcher.wait_registered()) << (finish(), "not registered");
    std::string error;
    GVariant* props = watcher.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                                   g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error);
    ASSERT_NE(props, nullptr) << (finish(), error);
    // GetAll answers (a{sv}); child 0 is the dictionary looked up below.
    GVariant* all = g_variant_get_child_value(props, 0);
    const gchar* text = nullptr;
    EXPECT_TRUE(g_variant_lookup(all, "Id", "&s", &text));
    EXPECT_STREQ(text, "t-tray");
    // Starts TRUE so the check shows the lookup actually wrote false.
    gboolean is_menu = TRUE;
    EXPECT_TRUE(g_variant_lookup(all, "ItemIsMenu", "b", &is_menu));
    EXPECT_FALSE(is_menu);
    GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", nullptr);
    ASSERT_NE(tooltip, nullptr);
    const gchar* tip_title = nullptr;
    // The third field of the ToolTip struct is its title.
    g_variant_get_child(tooltip, 2, "&s", &tip_title);
    EXPECT_STREQ(tip_title, "Velotra · 대기 중");
    GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", nullptr);
    ASSERT_NE(pixmaps, nullptr);
    // One pixmap for a 2×1 icon; its bytes are compared below.
    ASSERT_EQ(g_variant_n_children(pixmaps), 1U);
    GVariant* pixmap = g_variant_get_child_value(pixmaps, 0);
    gint32 w = 0;
    gint32 h = 0;
    g_variant_get_child(pixmap, 0, "i", &w);
    g_variant_get_child(pixmap, 1, "i", &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    GVariant* argb = g_variant_get_child_value(pixmap, 2);
    gsize n = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(argb, &n, 1));
    // ARGB, network order; the template's black is drawn light, the red pixel stays red.
    ASSERT_EQ(n, 8U);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes, bytes + n)),
              (std::vector<std::uint8_t>{255, 0xE6, 0xE6, 0xE6, 255, 255, 0, 0}));
    // Each value obtained above holds its own reference, so releasing them in this order is
    // enough.
    for (GVariant* v : {argb, pixmap, pixmaps, tooltip, all, props}) g_variant_unref(v);

    // Its menu over dbusmenu, and a later text change.
    GVariant* layout = watcher.call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    ASSERT_NE(layout, nullptr) << (finish(), error);
    // GetLayout answers (u(ia{sv}av)); child 1 is the root whose children are the tray menu.
    GVariant* root = g_variant_get_child_value(layout, 1);
    std::vector<Layout> items;
    read_children(root, items);
    // Status entry, separator and quit, in the order of tray.menu.
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].label, "상태 · 대기 중");
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[1].type, "separator");
    EXPECT_EQ(items[2].label, "종료");
    EXPECT_TRUE(items[2].enabled);
    g_variant_unref(root);
    g_variant_unref(layout);

    // A left click on the item and a chosen menu entry reach the app.
    GVariant* r1 = watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0), &error);
    ASSERT_NE(r1, nullptr) << (finish(), error);
    g_variant_unref(r1);
    // Activate with menu_on_left_click false becomes a left-button release event.
    EXPECT_TRUE(seen.wait([&] { return !seen.tray.empty(); }));
    EXPECT_EQ(seen.tray.front().button, TrayEvent::Button::Left);
    EXPECT_EQ(seen.tray.front().state, TrayEvent::State::Up);
    GVariant* r2 = watcher.call("/MenuBar", "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", items[2].id, "clicked", g_variant_new_int32(0), 0U), &error);
    ASSERT_NE(r2, nullptr) << (finish(), error);
    g_variant_unref(r2);
    // The menu list now holds "t-accel" from the key press and "t-quit" from the dbusmenu click.
    EXPECT_TRUE(seen.wait([&] { return seen.menu.size() == 2; }));
    EXPECT_EQ(seen.menu.back(), "t-quit");
    // Every check passed, so the loop is ended here and run() returns 0.
    finish();
  });

  // Blocks in the GTK main loop until the driver calls exit(0).
  EXPECT_EQ(app.run({}), 0);
  // Joined after run() returns, so the driver's last checks complete before the test ends.
  driver.join();
}

}  // namespace
}  // namespace shell
