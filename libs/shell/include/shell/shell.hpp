#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/png.hpp"

// The window shell: one application with its event loop on the main thread, one window with
// an embedded page, an application menu, a status item and deep links. Handlers registered
// with the Builder run on the main thread; page commands are handed to the command pool at
// once. A Backend does the native work (GTK/WebKitGTK, or the fake of the tests).
namespace shell {

struct Error {
  std::string message;
};

template <typename T>
using Result = base::Result<T, Error>;

// ---- Configuration ---------------------------------------------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";  // under the app origin
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool center = false;
  bool resizable = true;
  bool visible = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;  // also the single-instance name on the session bus
  WindowConfig window;
  // The policy sent with every page; the context's script hashes are added to it.
  std::string csp;
  std::vector<std::string> deep_link_schemes;
  platform::RgbaImage window_icon;  // empty: none
  bool devtools = false;            // the page's developer tools
};

enum class AssetEncoding : std::uint8_t { Identity, Brotli };

// One file of the page, by its path from the site root ("/index.html"). A Brotli asset is
// decoded each time it is served, so the table stays compressed in memory; it is served only
// if it decodes to exactly `decoded_size` bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view content;  // as stored
  AssetEncoding encoding = AssetEncoding::Identity;
  std::size_t decoded_size = 0;  // Brotli only
};

struct Context {
  Config config;
  std::vector<EmbeddedAsset> assets;
  // 'sha256-...' source expressions added to the script policy of every page.
  std::vector<std::string> script_hashes;
};

// The policy with the hashes added to its script directive; without one, a script directive
// is made from the default sources so that adding hashes never widens the policy.
std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_hashes);

// The Content-Type served for an asset path.
std::string_view mime_type_for(std::string_view path);

// The app's own origin, where the page is served from.
inline constexpr std::string_view kAppScheme = "velotra-app";
inline constexpr std::string_view kAppOrigin = "velotra-app://localhost";

// ---- Menus -----------------------------------------------------------------------------

class Application;

// A menu item that can be changed after it was built. Clones share the item.
class MenuItem {
 public:
  MenuItem(std::weak_ptr<Application> application, std::string id, std::string text, bool enabled,
           std::string accelerator);
  [[nodiscard]] const std::string& id() const { return id_; }
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool enabled() const { return enabled_; }
  // "CmdOrCtrl+Q" style, empty for none.
  [[nodiscard]] const std::string& accelerator() const { return accelerator_; }
  // Runs on the main thread; waits when called from another.
  Result<void> set_text(std::string text);

 private:
  std::weak_ptr<Application> application_;
  std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  std::string accelerator_;
};

// Entries a menu offers beside the app's own items, with the system's behaviour.
enum class StockItem : std::uint8_t { About, Hide, Quit };

struct MenuEntry {
  enum class Kind : std::uint8_t { Item, Separator, Submenu, Stock };
  Kind kind = Kind::Separator;
  std::shared_ptr<MenuItem> item;  // Item
  std::string text;                // Submenu title
  StockItem stock = StockItem::Quit;
  std::vector<MenuEntry> children;  // Submenu

  static MenuEntry of(std::shared_ptr<MenuItem> item);
  static MenuEntry separator();
  static MenuEntry submenu(std::string text, std::vector<MenuEntry> children);
  static MenuEntry stock_item(StockItem stock);
};

using Menu = std::vector<MenuEntry>;

// ---- Events ----------------------------------------------------------------------------

struct RunEvent {
  enum class Kind : std::uint8_t { Ready, ExitRequested, Exit, Reopen };
  Kind kind = Kind::Ready;
  std::optional<int> code;           // ExitRequested: the app's own exit code, if any
  bool has_visible_windows = false;  // Reopen
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

struct WindowEvent {
  enum class Kind : std::uint8_t { CloseRequested, Destroyed, Focused, Unfocused };
  Kind kind = Kind::CloseRequested;
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

struct TrayEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class State : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

// ---- Commands --------------------------------------------------------------------------

// Answers one page command exactly once: the first answer goes to the page, later ones are
// dropped, and a responder dropped without answering rejects the call. Clones share it.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, std::string json)>;
  explicit Responder(std::string command, Deliver deliver);
  // `json` is one JSON value as text.
  bool resolve(std::string json) const;
  bool reject(std::string json) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Backend;

// A responder that answers on the main thread with `answer(*payload, ok, json)`, for a
// payload that may only be used and released there: the answer carries the one reference,
// so whichever thread answers or drops the responder never holds the last one.
template <typename Payload, typename Answer>
Responder answer_on_main(Backend& backend, std::shared_ptr<Payload> payload, Answer answer);

struct Invoke {
  std::string name;
  std::string args;  // the page's argument object as JSON text
  Responder responder;
};

// ---- Handles ---------------------------------------------------------------------------

class App;

class Window {
 public:
  Window(std::weak_ptr<Application> application, std::string label)
      : application_(std::move(application)), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;

 private:
  std::weak_ptr<Application> application_;
  std::string label_;
};

// The native side of a status item, touched only on the main thread.
class NativeStatusItem {
 public:
  virtual ~NativeStatusItem() = default;
  // Whether the item is on offer to status-item hosts (it is, also while no host runs).
  [[nodiscard]] virtual bool exported() const = 0;
  [[nodiscard]] virtual const platform::RgbaImage& base_icon() const = 0;
  virtual void show_icon(const platform::RgbaImage& icon) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

struct TrayBuilder {
  std::string id;
  platform::RgbaImage icon;
  bool icon_is_template = false;
  Menu menu;
  bool menu_on_left_click = true;
  std::string tooltip;
  std::function<void(const App&, const TrayEvent&)> on_event;
};

class TrayIcon {
 public:
  TrayIcon(std::weak_ptr<Application> application, std::string id)
      : application_(std::move(application)), id_(std::move(id)) {}
  [[nodiscard]] const std::string& id() const { return id_; }
  Result<void> set_tooltip(std::string text) const;
  // Runs `body` on the main thread with the native item (null when it is gone) and waits.
  Result<bool> with_native(const std::function<bool(NativeStatusItem*)>& body) const;

 private:
  std::weak_ptr<Application> application_;
  std::string id_;
};

// ---- The application -------------------------------------------------------------------

using MenuBuilder = std::function<Result<Menu>(const App&)>;
using MenuHandler = std::function<void(const App&, const std::string& id)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowHandler = std::function<void(const Window&, WindowEvent&)>;
using CommandHandler = std::function<bool(const App&, Invoke&)>;
using RunHandler = std::function<void(const App&, RunEvent&)>;
using UrlHandler = std::function<void(const std::string& payload_json)>;

// A handle on the running application; cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<Application> application) : application_(std::move(application)) {}

  // Application state by type. manage answers false when that type is already held.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Sends an event to the page; delivered on the main thread, dropped when no page listens.
  Result<void> emit(std::string event, std::string payload_json) const;

  // Asks the loop to exit with `code`; the run handler may prevent it.
  void exit(int code) const;

  void post(std::function<void()> task) const;
  [[nodiscard]] bool on_main_thread() const;
  // Runs `task` on the main thread and waits; inline when already there.
  Result<void> run_on_main(const std::function<void()>& task) const;

  [[nodiscard]] std::optional<Window> window(std::string_view label) const;

  Result<std::shared_ptr<MenuItem>> menu_item(std::string id, std::string text, bool enabled,
                                              std::string accelerator = {}) const;
  // The shell's own application menu: an application submenu ending with the stock Quit.
  [[nodiscard]] Menu default_menu() const;
  Result<TrayIcon> build_tray(TrayBuilder builder) const;

  // Deep links: the URLs of the latest open request, and the URLs opened later (a JSON
  // array of URL texts per request).
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> current_urls() const;
  void on_open_urls(UrlHandler handler) const;

  [[nodiscard]] const Config& config() const;

  // Runs the event loop on this thread until an exit goes through; answers the exit code.
  int run(RunHandler on_run_event);

  [[nodiscard]] const std::shared_ptr<Application>& application() const { return application_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  [[nodiscard]] std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<Application> application_;
};

// ---- Backends --------------------------------------------------------------------------

enum class WindowOp : std::uint8_t { Show, Hide, Unminimize, Focus };

// What a backend reports to the shell; every call is made on the main thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual void loop_ready() = 0;
  // One message of the page, as the text it posted; it is read off the main thread.
  virtual void page_message(std::string text, Responder responder) = 0;
  virtual void menu_activated(const std::string& id) = 0;
  virtual void tray_event(const std::string& tray_id, const TrayEvent& event) = 0;
  virtual void window_event(const std::string& label, WindowEvent& event) = 0;
  virtual void reopen() = 0;
  virtual void open_urls(std::vector<std::string> urls) = 0;
  // The shell's own request when no window is left.
  virtual void exit_requested(std::optional<int> code) = 0;
  // A termination the system started: not interceptable, ends the loop with code 0.
  virtual void terminated() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once by build, on the thread that will run the loop.
  virtual Result<void> configure(const Context& context, const Menu& application_menu) = 0;
  // Runs the loop on this thread; returns the code given to quit. A second instance of the
  // app hands its URLs to the first and answers 0 at once.
  virtual int run(Host& host, std::vector<std::string> args) = 0;
  virtual void quit(int code) = 0;
  virtual void post(std::function<void()> task) = 0;  // any thread
  // As post, but a task of the same key not yet run is dropped and this one takes its place at
  // the end of the queue. A backend may run both.
  virtual void post_latest(const std::string& key, std::function<void()> task) {
    (void)key;
    post(std::move(task));
  }
  // After run has returned, on the thread that ran it: runs every task posted so far. After
  // the final drain, a backend whose main thread has ended keeps later tasks, never running
  // nor releasing them, as what they hold may only be released on the main thread.
  virtual void drain_posted(bool final) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;

  virtual Result<void> create_window(const WindowConfig& window) = 0;
  [[nodiscard]] virtual bool has_window(const std::string& label) const = 0;
  virtual Result<void> window_op(const std::string& label, WindowOp op) = 0;
  [[nodiscard]] virtual bool window_visible(const std::string& label) const = 0;
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  virtual void menu_item_changed(const MenuItem& item) = 0;
  virtual Result<std::shared_ptr<NativeStatusItem>> create_status_item(const TrayBuilder& builder) = 0;
};

template <typename Payload, typename Answer>
Responder answer_on_main(Backend& backend, std::shared_ptr<Payload> payload, Answer answer) {
  return Responder("", [&backend, payload = std::move(payload), answer](bool ok, std::string json) mutable {
    backend.post([payload = std::move(payload), answer, ok, json = std::move(json)] { answer(*payload, ok, json); });
  });
}

class Builder {
 public:
  Builder();
  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuHandler handler);
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& deep_links();
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowHandler handler);
  Builder& invoke_handler(CommandHandler handler);
  // The process arguments: "--automation" and URLs (the launch URLs).
  Builder& args(std::vector<std::string> args);

  Result<App> build(Context context, std::shared_ptr<Backend> backend);

 private:
  MenuBuilder menu_;
  MenuHandler on_menu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  bool deep_links_ = false;
  SetupHook setup_;
  WindowHandler on_window_;
  CommandHandler on_command_;
  std::vector<std::string> args_;
};

// The largest command message read: far above the largest real one (an upload request of a
// long session), small enough that reading it never holds a command thread for long.
inline constexpr std::size_t kMaxCommandMessageBytes = std::size_t{16} << 20;

// Whether `event`'s payload is the whole state of what it reports (a session's snapshot, the
// companion's): one not yet handed to the page is then replaced by a newer one of its name,
// which keeps its own place in the order.
bool replaces_pending(std::string_view event);

// The JSON error a page gets for a command message of `bytes` past kMaxCommandMessageBytes.
std::string message_too_large(std::size_t bytes);
// The same for a message known to be past it from its length alone, whose bytes are not
// counted.
std::string message_too_large();

// The text a page gets for a command that no handler knows.
std::string command_not_found(std::string_view name);

}  // namespace shell
