/*
 * App is a cheap handle over a shared Application, and its methods work in three ways: they touch
 * the type-keyed state under state_mutex, post tasks that run later on the main loop through the
 * backend, or run a lambda on the main thread through run_on_main, which waits so the lambda may
 * capture locals by reference. Builder only records handlers, state and arguments. build moves
 * them into a new Application, picks the menu and configures the backend. App::run then hands the
 * thread to the backend's loop and calls end_of_loop once the loop returns.
 */
#include "application.hpp"

namespace shell {

// ---- App -------------------------------------------------------------------------------

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(application_->state_mutex);
  // emplace never overwrites, so a second value for a type already managed is dropped, the first
  // stays and the call returns false.
  return application_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(application_->state_mutex);
  auto it = application_->states.find(type);
  // An unmanaged type yields null rather than an error.
  return it == application_->states.end() ? nullptr : it->second;
}

// Events with these names are posted by name through post_latest instead of being queued each
// time.
bool replaces_pending(std::string_view event) {
  return event == "smart-capture-updated" || event == "companion-updated";
}

Result<void> App::emit(std::string event, std::string payload_json) const {
  // The task holds only a weak reference, so a queued emit never keeps the Application alive; if
  // it is gone when the task runs, the event is dropped.
  std::weak_ptr<Application> weak = application_;
  const bool latest = replaces_pending(event);
  // Other events get an empty key, which the else branch never uses.
  std::string key = latest ? event : std::string();
  auto task = [weak, event = std::move(event), payload = std::move(payload_json)] {
    if (auto application = weak.lock()) application->backend_->emit(event, payload);
  };
  // A flood from outside then waits on the main loop as one task per name, however long it is held.
  if (latest) {
    application_->backend_->post_latest(key, std::move(task));
  } else {
    application_->post(std::move(task));
  }
  // Always succeeds here; delivery happens later on the loop.
  return {};
}

void App::exit(int code) const {
  std::weak_ptr<Application> weak = application_;
  // The request goes through exit_requested on the main thread, so the run handler may still
  // prevent it.
  application_->post([weak, code] {
    if (auto application = weak.lock()) application->exit_requested(code);
  });
}

void App::post(std::function<void()> task) const { application_->post(std::move(task)); }
bool App::on_main_thread() const { return application_->backend_->on_main_thread(); }
Result<void> App::run_on_main(const std::function<void()>& task) const { return application_->run_on_main(task); }

std::optional<Window> App::window(std::string_view label) const {
  bool exists = false;
  std::string name(label);
  // A refused run_on_main, once the loop has ended, reads the same as a missing window.
  if (!application_->run_on_main([&] { exists = application_->backend_->has_window(name); })) return std::nullopt;
  if (!exists) return std::nullopt;
  return Window(application_, name);
}

Result<std::shared_ptr<MenuItem>> App::menu_item(std::string id, std::string text, bool enabled,
                                                 std::string accelerator) const {
  std::shared_ptr<MenuItem> item;
  auto ran = application_->run_on_main([&] {
    // The arguments are moved inside the lambda, which is sound only because run_on_main returns
    // after the lambda has run.
    item = std::make_shared<MenuItem>(application_, std::move(id), std::move(text), enabled, std::move(accelerator));
  });
  if (!ran) return base::fail(ran.error());
  return item;
}

Menu App::default_menu() const {
  Menu menu;
  menu.push_back(MenuEntry::submenu(
      application_->context.config.product_name,
      {MenuEntry::stock_item(StockItem::About), MenuEntry::separator(), MenuEntry::stock_item(StockItem::Hide),
       MenuEntry::separator(), MenuEntry::stock_item(StockItem::Quit)}));
  return menu;
}

Result<TrayIcon> App::build_tray(TrayBuilder builder) const {
  // out starts as the ended error, and each path of the task assigns it before returning.
  Result<TrayIcon> out = base::fail(application_ended());
  auto ran = application_->run_on_main([&] {
    // A duplicate id is refused before any native item is created.
    if (application_->trays.count(builder.id) != 0) {
      out = base::fail(Error{"a status item with the id " + builder.id + " exists"});
      return;
    }
    auto native = application_->backend_->create_status_item(builder);
    if (!native) {
      out = base::fail(native.error());
      return;
    }
    std::string id = builder.id;
    // The builder is kept with the native item because tray_event reads its on_event handler from
    // this main-thread-only map.
    application_->trays.emplace(id, std::make_pair(std::move(*native), std::move(builder)));
    out = TrayIcon(application_, id);
  });
  if (!ran) return base::fail(ran.error());
  return out;
}

Result<std::optional<std::vector<std::string>>> App::current_urls() const {
  // deep_links is fixed at build, so this check needs no main thread.
  if (!application_->deep_links) return base::fail(Error{"the deep-link facility is not registered"});
  std::optional<std::vector<std::string>> urls;
  // Copied on the main thread because current_urls is main-thread-only; it stays nullopt until
  // open_urls first runs.
  auto ran = application_->run_on_main([&] { urls = application_->current_urls; });
  if (!ran) return base::fail(ran.error());
  return urls;
}

void App::on_open_urls(UrlHandler handler) const {
  (void)application_->run_on_main([&] { application_->url_handlers.push_back(std::move(handler)); });
}

const Config& App::config() const { return application_->context.config; }

int App::run(RunHandler on_run_event) {
  application_->on_run = std::move(on_run_event);
  // Blocks for the whole loop, during which the backend calls the Application's Host methods.
  const int code = application_->backend_->run(*application_, application_->args);
  // Runs on this same thread, which releases the main-thread-only members and joins the command
  // pool.
  application_->end_of_loop();
  return code;
}

// ---- Builder ---------------------------------------------------------------------------

Builder::Builder() = default;
Builder& Builder::menu(MenuBuilder builder) {
  menu_ = std::move(builder);
  return *this;
}
Builder& Builder::on_menu_event(MenuHandler handler) {
  on_menu_ = std::move(handler);
  return *this;
}
Builder& Builder::deep_links() {
  deep_links_ = true;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(WindowHandler handler) {
  on_window_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  on_command_ = std::move(handler);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

Result<App> Builder::build(Context context, std::shared_ptr<Backend> backend) {
  auto application = std::make_shared<Application>(std::move(context), std::move(backend));
  // Values given to Builder::manage arrive before any handler can run.
  for (auto& [type, value] : states_) application->states.emplace(type, std::move(value));
  application->on_menu = std::move(on_menu_);
  application->setup = std::move(setup_);
  application->on_window = std::move(on_window_);
  application->on_command = std::move(on_command_);
  application->deep_links = deep_links_;
  application->args = std::move(args_);
  App app(application);
  // The default menu is one submenu titled with product_name holding About, Hide and Quit. A menu
  // builder replaces it entirely, and if the builder fails, build fails before the backend is
  // configured.
  Menu menu = app.default_menu();
  if (menu_) {
    auto built = menu_(app);
    if (!built) return base::fail(built.error());
    menu = std::move(*built);
  }
  if (auto r = application->backend_->configure(application->context, menu); !r) return base::fail(r.error());
  return app;
}

}  // namespace shell
