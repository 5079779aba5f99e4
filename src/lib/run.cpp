/*
 * Assembles and runs the desktop app: fills the capture engine's context, registers managers and
 * state with the shell builder, builds the application context on a thread with a large stack,
 * then builds the app and runs its event loop. Capture backends are opened on another thread while
 * the rest is assembled and handed to the engine just before the loop starts. Engine reporters
 * reach the shell through a shared ShellSlot, filled after the build and emptied after the loop,
 * so reports outside that span are dropped. After the loop, tool runs end and the companion server
 * stops before the slot is cleared.
 */
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/system_error.hpp"
#include "capture_macos/x11_backend.hpp"
#include "cloud/manager.hpp"
#include "cloud/shell_link_app.hpp"
#include "companion/manager.hpp"
#include "companion/shell_app.hpp"
#include "device_capture/manager.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lib/commands.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "menu_bar/menu_bar.hpp"
#include "page/page_assets.hpp"
#include "platform/file_system.hpp"
#include "platform/process.hpp"
#include "shell/gtk.hpp"
#include "smart_capture/manager.hpp"
#include "task_runtime/task_runtime.hpp"
#include "telemetry/telemetry.hpp"
#include "velotra_config.hpp"
#include "web_url/url.hpp"

namespace velotra_embedded {
// The embedded icon's size and RGBA pixels, copied into the window icon by build_context.
extern const std::uint32_t app_icon_width;
extern const std::uint32_t app_icon_height;
extern const std::span<const unsigned char> app_icon_rgba;
}  // namespace velotra_embedded

namespace velotra_desktop_lib {

using task_runtime::TaskRuntime;

namespace {

// 8 MiB, the stack size of the thread that runs build_context; the start-up error message quotes
// this size.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The engine's reporters, bound to the shell once it is built.
struct ShellSlot {
  std::mutex mutex;
  std::optional<shell::App> app;
  // Returns a copy taken under the lock, so callers use the app without holding the mutex; empty
  // before the build and after the loop.
  std::optional<shell::App> get() {
    std::lock_guard lock(mutex);
    return app;
  }
};

// Passes engine status to the menu bar tagged with its engine; run_with makes one for the desktop
// engine and one for the device engine.
class StatusToMenuBar final : public smart_capture::StatusReporter {
 public:
  StatusToMenuBar(std::shared_ptr<ShellSlot> slot, menu_bar::CaptureEngine engine)
      : slot_(std::move(slot)), engine_(engine) {}
  void update_capture_status(smart_capture::SmartCaptureStatus status) override {
    if (auto app = slot_->get()) menu_bar::update_capture_status(*app, status, engine_);
  }

 private:
  std::shared_ptr<ShellSlot> slot_;
  menu_bar::CaptureEngine engine_;
};

// Sends each snapshot to the page as compact JSON under "smart-capture-updated"; the emit result
// is ignored.
class EventsToPage final : public smart_capture::PageEvents {
 public:
  explicit EventsToPage(std::shared_ptr<ShellSlot> slot) : slot_(std::move(slot)) {}
  void smart_capture_updated(const smart_capture::SmartCaptureSnapshot& snapshot) override {
    if (auto app = slot_->get()) (void)app->emit("smart-capture-updated", json::to_compact(snapshot));
  }

 private:
  std::shared_ptr<ShellSlot> slot_;
};

// XDG_DATA_HOME is used only when absolute, else HOME/.local/share, then the app identifier is
// appended. With XDG_DATA_HOME unset and HOME=/home/u the result is
// /home/u/.local/share/<identifier>. A relative value falls through to the next choice.
base::Result<std::filesystem::path, std::string> app_data_dir() {
  std::filesystem::path base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return base::fail(std::string("no home directory for the app's data"));
  }
  return base / std::string(velotra_config::kIdentifier);
}

// Runs `body` on a thread with a stack of its own size and waits for it.
base::Result<void, std::string> run_on_big_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
        (*fn)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return base::fail(base::system_error_text(rc));
  }
  pthread_join(thread, nullptr);
  return {};
}

// Does nothing when no DeepLinkIntake is managed or its accept is empty.
void accept_deep_link(const shell::App& app, const std::string& url) {
  if (auto intake = app.state<DeepLinkIntake>(); intake && intake->accept) intake->accept(app, url);
}

}  // namespace

capture_macos::Backends select_capture_backends() { return capture_macos::x11::select_backends(); }

// Setting open_capture_backends makes run_with open the backends on its own thread;
// capture_backends stays default until then.
RunOptions default_run_options(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.shell_backend = shell::make_gtk_backend();
  options.open_capture_backends = select_capture_backends;
  return options;
}

// Copies the build constants into the shell config; devtools are on only in builds without NDEBUG,
// and the icon pixels are copied into an owned vector.
base::Result<shell::Context, std::string> build_context() {
  shell::Context context;
  auto& c = context.config;
  c.product_name = velotra_config::kProductName;
  c.version = velotra_config::kVersion;
  c.identifier = velotra_config::kIdentifier;
  c.window.label = velotra_config::kWindowLabel;
  c.window.title = velotra_config::kWindowTitle;
  c.window.url = velotra_config::kWindowUrl;
  c.window.width = velotra_config::kWindowWidth;
  c.window.height = velotra_config::kWindowHeight;
  c.window.min_size = std::make_pair(velotra_config::kWindowMinWidth, velotra_config::kWindowMinHeight);
  c.window.center = velotra_config::kWindowCenter;
  c.window.resizable = velotra_config::kWindowResizable;
  c.csp = velotra_config::kContentSecurityPolicy;
  c.deep_link_schemes = {std::string(velotra_config::kDeepLinkScheme)};
#ifndef NDEBUG
  c.devtools = true;
#endif
  const auto& pixels = velotra_embedded::app_icon_rgba;
  c.window_icon = platform::RgbaImage{velotra_embedded::app_icon_width, velotra_embedded::app_icon_height,
                                      std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
  for (const auto& asset : page::page_assets()) context.assets.push_back(asset);
  return context;
}

// The capture backends as they are opened beside start-up. Opening the X display for capture
// is some 2 ms of round trips; nothing else calls Xlib until the window shell starts, which
// waits for it: Xlib is never used by two threads at once.
class CaptureOpening {
 public:
  // With no opener nothing runs and take gives nothing. If the thread cannot be created, the
  // backends are opened inline instead. The thread captures this, so the object is neither copied
  // nor moved, and the destructor joins so the thread never outlives opened_.
  explicit CaptureOpening(std::function<capture_macos::Backends()> open) {
    if (!open) return;
    try {
      thread_ = std::thread([this, open = std::move(open)] { opened_ = open(); });
    } catch (const std::system_error&) {
      opened_ = open();
    }
  }
  CaptureOpening(const CaptureOpening&) = delete;
  CaptureOpening& operator=(const CaptureOpening&) = delete;
  ~CaptureOpening() { wait(); }
  // The opened backends, once; nothing when none were to be opened.
  std::optional<capture_macos::Backends> take() {
    wait();
    return std::exchange(opened_, std::nullopt);
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<capture_macos::Backends> opened_;
  std::thread thread_;
};

// Returns 101 on any start-up failure, else the loop's exit code.
int run_with(RunOptions options) {
  telemetry::emit(telemetry::LifecycleEvent::ProcessStarted);
  // Started first so that opening the backends overlaps the assembly below.
  CaptureOpening capture(std::move(options.open_capture_backends));

  auto slot = std::make_shared<ShellSlot>();
  auto engine = std::make_shared<smart_capture::EngineContext>();
  // Replaced by the opened backends after the build when an opener was given.
  engine->backends = options.capture_backends;
  engine->files = std::make_shared<platform::LinuxFileSystem>();
  engine->app_data_dir = app_data_dir;
  engine->app_identifier = velotra_config::kIdentifier;
  engine->status = std::make_shared<StatusToMenuBar>(slot, menu_bar::CaptureEngine::Desktop);
  engine->events = std::make_shared<EventsToPage>(slot);

  shell::Builder builder;
  builder.menu(menu_bar::application_menu).on_menu_event(menu_bar::handle_menu_event);
  // Each option falls back to the shipped default when empty.
  auto opener = options.opener ? options.opener : platform::make_desktop_opener();
  auto cloud_config = options.cloud_config ? *options.cloud_config : cloud::shipped_cloud_config();
  auto secrets =
      options.secrets ? options.secrets : platform::secret_service_store(std::string(velotra_config::kIdentifier));
  // The cloud manager gets secrets here; the companion manager below reuses that store only when
  // the options gave one, else it takes its own keychain store.
  auto cloud = std::make_shared<cloud::DesktopCloudManager>(cloud_config, secrets, opener);
  builder.manage(std::make_shared<smart_capture::SmartCaptureManager>());
  builder.manage(options.device_environment
                     ? std::make_shared<device_capture::DeviceCaptureManager>(options.device_environment)
                     : std::make_shared<device_capture::DeviceCaptureManager>());
  builder.manage(cloud);
  // Its pairing is read from here on, beside the window's start, within a short deadline;
  // whatever needs the pairing first waits for it.
  builder.manage(std::make_shared<companion::CompanionManager>(
      options.secrets ? std::move(secrets) : companion::CompanionManager::keychain_store(),
      options.companion_server.value_or(companion::ServerOptions{})));
  auto wall_clock = options.wall_clock ? options.wall_clock : system_wall_clock_ms();
  // The device engine shares the desktop engine's files, data directory and page events, but
  // reports status under the Device tag.
  device_capture::DeviceHost device{engine->files, engine->app_data_dir,
                                    std::make_shared<StatusToMenuBar>(slot, menu_bar::CaptureEngine::Device),
                                    engine->events};
  builder.manage(std::make_shared<EngineHost>(
      EngineHost{engine, std::move(opener), cloud_config.service_origin, std::move(wall_clock), std::move(device)}));
  builder.manage(std::make_shared<TaskRuntime>());
  // The default sends links to the cloud manager through a shell link app bound to the managed
  // TaskRuntime.
  auto accept = options.accept_deep_link;
  if (!accept) {
    // On the main thread: the link takes only its own lock there and hands the exchange to
    // the runtime.
    accept = [cloud](const shell::App& app, const std::string& url) {
      cloud->accept_deep_link(cloud::shell_link_app(app, app.state<TaskRuntime>()), url);
    };
  }
  builder.manage(std::make_shared<DeepLinkIntake>(DeepLinkIntake{std::move(accept)}));
  builder.deep_links()
      .setup(setup_app)
      .on_window_event(handle_window_event)
      .invoke_handler(dispatch_command)
      .args(options.args);

  std::optional<base::Result<shell::Context, std::string>> context;
  // Only a thread that fails to start is an error here; context stays empty if the body never
  // assigned it.
  if (auto ran = run_on_big_stack([&] { context = build_context(); }); !ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ran.error().c_str());
    return 101;
  }
  if (!context || !*context) {
    std::fprintf(stderr, "the generated context failed during creation: %s\n",
                 context ? (*context).error().c_str() : "no context");
    return 101;
  }

  auto app = builder.build(std::move(**context), options.shell_backend);
  if (!app) {
    std::fprintf(stderr, "failed to build Velotra Desktop: %s\n", app.error().message.c_str());
    return 101;
  }
  {
    // From here the engine's reporters reach the app.
    std::lock_guard lock(slot->mutex);
    slot->app = *app;
  }
  // No command reaches the engine before the loop runs.
  if (auto opened = capture.take()) engine->backends = std::move(*opened);
  // Blocks until the event loop ends; run events go to handle_run_event.
  const int code = app->run(handle_run_event);
  // A tool that hung (a device listing, a capture) and whatever it started end with the app.
  platform::end_tool_runs();
  // The listener calls into the engine and the page; it ends before either does.
  if (auto companion = app->state<companion::CompanionManager>()) companion->stop_server();
  {
    // Cleared under the lock so reports arriving after the loop are dropped rather than sent to a
    // finished app.
    std::lock_guard lock(slot->mutex);
    slot->app.reset();
  }
  return code;
}

// Flushes every C stream before exit, since exit skips the destructors of this frame; run_with's
// locals are already gone by then.
void run(std::vector<std::string> args) {
  const int code = run_with(default_run_options(std::move(args)));
  std::fflush(nullptr);
  std::exit(code);
}

// Installs the menu bar controller, and a failure there stops setup with its message. It then
// starts the companion server, accepts the launch URLs that parse, and registers later URL
// batches. The open-URLs handler keeps its own copy of the app handle.
shell::Result<void> setup_app(shell::App& app) {
  auto controller = menu_bar::MenuBarController::install(app);
  if (!controller) return base::fail(shell::Error{controller.error().message});
  (void)app.manage(*controller);
  if (auto companion = app.state<companion::CompanionManager>()) {
    companion->start_server(companion::shell_companion_app(app, app.state<smart_capture::SmartCaptureManager>()));
  }
  if (auto urls = app.current_urls(); urls && *urls) {
    for (const auto& raw : **urls) {
      if (auto url = web_url::parse_url(raw)) accept_deep_link(app, url->href());
    }
  }
  app.on_open_urls([handle = app](const std::string& payload) { handle_deep_link_urls(handle, payload); });
  telemetry::emit(telemetry::LifecycleEvent::AppReady);
  return {};
}

// The payload must be a JSON array whose every element is a string that parses as a URL. One bad
// element drops the whole batch, so ["<valid url>", 5] accepts nothing. URLs are passed on in
// their normalized href form.
void handle_deep_link_urls(const shell::App& app, const std::string& payload_json) {
  auto doc = json::parse(payload_json);
  if (!doc || !doc->root().is_array()) return;
  std::vector<std::string> urls;
  for (const json::Value element : doc->root().elements()) {
    if (element.kind() != json::Kind::String) return;
    auto url = web_url::parse_url(element.string());
    if (!url) return;
    urls.push_back(url->href());
  }
  for (const auto& url : urls) accept_deep_link(app, url);
}

// Exit is cancelled, with a notice, when the menu bar says quitting is blocked; Reopen shows the
// main window only when no window is visible.
void handle_run_event(const shell::App& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::ExitRequested:
      if (menu_bar::should_block_quit(app)) {
        event.prevent_exit();
        menu_bar::notify_quit_blocked(app);
      }
      break;
    case shell::RunEvent::Kind::Reopen:
      if (!event.has_visible_windows) menu_bar::show_main_window(app);
      break;
    default: break;
  }
}

// Closing the main window hides it instead, so the app keeps running; other windows and events
// pass through unchanged.
void handle_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (window.label() != "main" || event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  (void)window.hide();
}

}  // namespace velotra_desktop_lib
