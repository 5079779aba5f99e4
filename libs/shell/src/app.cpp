#include <cstdio>
#include <future>

#include "base/thread.hpp"
#include "core.hpp"
#include "json/free_form.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace shell {

namespace {

Error app_gone() { return Error{"the application has ended"}; }

std::vector<std::string_view> split_directives(std::string_view policy) {
  std::vector<std::string_view> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.push_back(part);
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

}  // namespace

std::string compose_csp(std::string_view policy, const std::vector<std::string>& script_hashes) {
  const auto directives = split_directives(policy);
  std::string out;
  auto append = [&out](std::string_view text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  bool has_script = false;
  std::string_view default_sources = "'self'";
  for (const auto d : directives) {
    if (directive_name(d) == "default-src" && d.size() > 12) default_sources = d.substr(12);
  }
  for (const auto d : directives) {
    if (directive_name(d) == "script-src" && !script_hashes.empty()) {
      has_script = true;
      std::string widened(d);
      for (const auto& h : script_hashes) widened += " " + h;
      append(widened);
    } else {
      append(d);
    }
  }
  if (!has_script && !script_hashes.empty()) {
    std::string script = "script-src " + std::string(default_sources);
    for (const auto& h : script_hashes) script += " " + h;
    append(script);
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {"html", "text/html"},       {"js", "text/javascript"}, {"css", "text/css"},
      {"woff2", "font/woff2"},     {"png", "image/png"},      {"svg", "image/svg+xml"},
      {"json", "application/json"}, {"ico", "image/x-icon"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

std::string command_not_found(std::string_view name) { return json::quoted("Command " + std::string(name) + " not found"); }

// ---- Responder ---------------------------------------------------------------------------

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::mutex mutex;
  bool answered = false;
  ~State() {
    if (!answered && deliver) {
      deliver(false, json::quoted("Command " + command + " gave no answer"));
    }
  }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Responder::resolve(std::string json) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
  }
  state_->deliver(true, std::move(json));
  return true;
}

bool Responder::reject(std::string json) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
  }
  state_->deliver(false, std::move(json));
  return true;
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

// ---- Command pool ------------------------------------------------------------------------

namespace {
thread_local const CommandPool* current_pool = nullptr;
}

CommandPool::CommandPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = base::spawn_named("velotra-command", [this] {
      current_pool = this;
      work();
    });
    if (t) threads_.push_back(std::move(*t));
  }
}

CommandPool::~CommandPool() { shutdown(); }

bool CommandPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void CommandPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool CommandPool::on_pool_thread() const { return current_pool == this; }

void CommandPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::optional<CommandMessage> parse_command_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  std::optional<json::Value> name;
  std::optional<json::Value> args;
  for (const json::Member member : doc->root().members()) {
    if (member.key == "name") name = member.value;
    if (member.key == "args") args = member.value;
  }
  if (!name || name->kind() != json::Kind::String || (args && !args->is_object())) return std::nullopt;
  CommandMessage command{std::string(name->string()), "{}"};
  if (args) {
    command.args.clear();
    json::Writer out(command.args);
    // As read, so that the command's own reader judges what the page sent.
    json::write_value(out, *args, json::MemberOrder::AsRead);
  }
  return command;
}

// ---- Menu items and entries ----------------------------------------------------------------

MenuItem::MenuItem(std::weak_ptr<Core> core, std::string id, std::string text, bool enabled, std::string accelerator)
    : core_(std::move(core)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled),
      accelerator_(std::move(accelerator)) {}

std::string MenuItem::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

Result<void> MenuItem::set_text(std::string text) {
  auto core = core_.lock();
  if (!core) return base::fail(app_gone());
  return core->run_on_main([&] {
    {
      std::lock_guard lock(mutex_);
      text_ = std::move(text);
    }
    core->backend_->menu_item_changed(*this);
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

// ---- Window and tray handles ------------------------------------------------------------------

namespace {
Result<void> window_call(const std::weak_ptr<Core>& weak, const std::string& label, WindowOp op) {
  auto core = weak.lock();
  if (!core) return base::fail(app_gone());
  Result<void> out;
  auto ran = core->run_on_main([&] { out = core->backend_->window_op(label, op); });
  if (!ran) return ran;
  return out;
}
}  // namespace

Result<void> Window::show() const { return window_call(core_, label_, WindowOp::Show); }
Result<void> Window::hide() const { return window_call(core_, label_, WindowOp::Hide); }
Result<void> Window::unminimize() const { return window_call(core_, label_, WindowOp::Unminimize); }
Result<void> Window::set_focus() const { return window_call(core_, label_, WindowOp::Focus); }

Result<bool> Window::is_visible() const {
  auto core = core_.lock();
  if (!core) return base::fail(app_gone());
  bool visible = false;
  auto ran = core->run_on_main([&] { visible = core->backend_->window_visible(label_); });
  if (!ran) return base::fail(ran.error());
  return visible;
}

Result<void> TrayIcon::set_tooltip(std::string text) const {
  auto ok = with_native([&](NativeStatusItem* item) {
    if (item == nullptr) return false;
    item->set_tooltip(text);
    return true;
  });
  if (!ok) return base::fail(ok.error());
  if (!*ok) return base::fail(Error{"the status item is gone"});
  return {};
}

Result<bool> TrayIcon::with_native(const std::function<bool(NativeStatusItem*)>& body) const {
  auto core = core_.lock();
  if (!core) return base::fail(app_gone());
  bool answer = false;
  auto ran = core->run_on_main([&] {
    auto it = core->trays.find(id_);
    answer = body(it == core->trays.end() ? nullptr : it->second.first.get());
  });
  if (!ran) return base::fail(ran.error());
  return answer;
}

// ---- App -------------------------------------------------------------------------------

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Result<void> App::emit(std::string event, std::string payload_json) const {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, event = std::move(event), payload = std::move(payload_json)] {
    if (auto core = weak.lock()) core->backend_->emit(event, payload);
  });
  return {};
}

void App::exit(int code) const {
  std::weak_ptr<Core> weak = core_;
  core_->post([weak, code] {
    if (auto core = weak.lock()) core->exit_requested(code);
  });
}

void App::post(std::function<void()> task) const { core_->post(std::move(task)); }
bool App::on_main_thread() const { return core_->backend_->on_main_thread(); }
Result<void> App::run_on_main(const std::function<void()>& task) const { return core_->run_on_main(task); }

std::optional<Window> App::window(std::string_view label) const {
  bool exists = false;
  std::string name(label);
  if (!core_->run_on_main([&] { exists = core_->backend_->has_window(name); })) return std::nullopt;
  if (!exists) return std::nullopt;
  return Window(core_, name);
}

Result<std::shared_ptr<MenuItem>> App::menu_item(std::string id, std::string text, bool enabled,
                                                 std::string accelerator) const {
  std::shared_ptr<MenuItem> item;
  auto ran = core_->run_on_main([&] {
    item = std::make_shared<MenuItem>(core_, std::move(id), std::move(text), enabled, std::move(accelerator));
  });
  if (!ran) return base::fail(ran.error());
  return item;
}

Menu App::default_menu() const {
  Menu menu;
  menu.push_back(MenuEntry::submenu(core_->context.config.product_name,
                                    {MenuEntry::stock_item(StockItem::About), MenuEntry::separator(),
                                     MenuEntry::stock_item(StockItem::Hide), MenuEntry::separator(),
                                     MenuEntry::stock_item(StockItem::Quit)}));
  return menu;
}

Result<TrayIcon> App::build_tray(TrayBuilder builder) const {
  Result<TrayIcon> out = base::fail(app_gone());
  auto ran = core_->run_on_main([&] {
    if (core_->trays.count(builder.id) != 0) {
      out = base::fail(Error{"a status item with the id " + builder.id + " exists"});
      return;
    }
    auto native = core_->backend_->create_status_item(builder);
    if (!native) {
      out = base::fail(native.error());
      return;
    }
    std::string id = builder.id;
    core_->trays.emplace(id, std::make_pair(std::move(*native), std::move(builder)));
    out = TrayIcon(core_, id);
  });
  if (!ran) return base::fail(ran.error());
  return out;
}

Result<std::optional<std::vector<std::string>>> App::current_urls() const {
  if (!core_->deep_links) return base::fail(Error{"the deep-link facility is not registered"});
  std::optional<std::vector<std::string>> urls;
  auto ran = core_->run_on_main([&] { urls = core_->current_urls; });
  if (!ran) return base::fail(ran.error());
  return urls;
}

void App::on_open_urls(UrlHandler handler) const {
  (void)core_->run_on_main([&] { core_->url_handlers.push_back(std::move(handler)); });
}

const Config& App::config() const { return core_->context.config; }

int App::run(RunHandler on_run_event) {
  core_->on_run = std::move(on_run_event);
  const int code = core_->backend_->run(*core_, core_->args);
  core_->end_of_loop();
  return code;
}

// ---- Core ------------------------------------------------------------------------------

Core::Core(Context ctx, std::shared_ptr<Backend> backend) : context(std::move(ctx)), backend_(std::move(backend)) {}

Core::~Core() = default;

Result<void> Core::run_on_main(const std::function<void()>& task) {
  if (backend_->on_main_thread()) {
    task();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(loop_mutex_);
    // Nothing would run the task: the loop's last drain has passed.
    if (loop_ended_) return base::fail(app_gone());
    // The task runs before the waiter returns, so it may refer to the waiter's frame.
    backend_->post([&task, done] {
      task();
      done->set_value();
    });
  }
  finished.wait();
  return {};
}

void Core::end_of_loop() {
  // What only the main thread may release goes first, while run_on_main still works.
  (void)run_on_main([this] {
    trays.clear();
    url_handlers.clear();
  });
  {
    std::lock_guard lock(loop_mutex_);
    loop_ended_ = true;
  }
  // Waiters that posted before the end get their tasks run; later ones are refused, so the
  // commands still running can finish and the pool's threads be joined here.
  backend_->drain_posted(false);
  pool.shutdown();
  // The answers of the last commands, released where they were made.
  backend_->drain_posted(true);
}

void Core::loop_ready() {
  if (auto created = backend_->create_window(context.config.window); !created) {
    std::fprintf(stderr, "failed to create the window %s: %s\n", context.config.window.label.c_str(),
                 created.error().message.c_str());
    finish(101);
    return;
  }
  if (setup) {
    App handle = app();
    if (auto r = setup(handle); !r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().message.c_str());
      finish(101);
      return;
    }
  }
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  if (on_run) on_run(app(), ready);
}

void Core::page_message(std::string text, Responder responder) {
  if (text.size() > kMaxCommandMessageBytes) {
    responder.reject(json::quoted("command message too large: " + std::to_string(text.size()) +
                                  " bytes, at most " + std::to_string(kMaxCommandMessageBytes)));
    return;
  }
  std::weak_ptr<Core> weak = weak_from_this();
  // Read on the pool: a large message must not hold the main thread.
  (void)pool.submit([weak, text = std::move(text), responder] {
    auto core = weak.lock();
    if (!core) return;
    auto command = parse_command_message(text);
    if (!command) {
      responder.reject(json::quoted("malformed command message"));
      return;
    }
    core->dispatch(command->name, std::move(command->args), responder);
  });
}

void Core::dispatch(const std::string& name, std::string args_json, const Responder& page) {
  // Named now that the message is read, so an unanswered call says which command it was.
  Responder responder(name, [page](bool ok, std::string json) {
    if (ok) {
      page.resolve(std::move(json));
    } else {
      page.reject(std::move(json));
    }
  });
  Invoke call{name, std::move(args_json), responder};
  const bool handled = on_command && on_command(app(), call);
  if (!handled) responder.reject(command_not_found(name));
}

void Core::menu_activated(const std::string& id) {
  if (on_menu) on_menu(app(), id);
}

void Core::tray_event(const std::string& tray_id, const TrayEvent& event) {
  auto it = trays.find(tray_id);
  if (it == trays.end() || !it->second.second.on_event) return;
  auto handler = it->second.second.on_event;
  handler(app(), event);
}

void Core::window_event(const std::string& label, WindowEvent& event) {
  if (on_window) on_window(Window(weak_from_this(), label), event);
}

void Core::reopen() {
  RunEvent e;
  e.kind = RunEvent::Kind::Reopen;
  e.has_visible_windows = backend_->window_visible(context.config.window.label);
  if (on_run) on_run(app(), e);
}

void Core::open_urls(std::vector<std::string> urls) {
  if (!deep_links) return;
  current_urls = urls;
  std::string payload;
  json::Writer w(payload);
  w.begin_array();
  for (const auto& u : urls) w.string(u);
  w.end_array();
  const auto handlers = url_handlers;
  for (const auto& h : handlers) h(payload);
}

void Core::exit_requested(std::optional<int> code) {
  if (exiting) return;
  RunEvent e;
  e.kind = RunEvent::Kind::ExitRequested;
  e.code = code;
  if (on_run) on_run(app(), e);
  if (e.exit_prevented) return;
  finish(code.value_or(0));
}

void Core::terminated() { finish(0); }

void Core::finish(int code) {
  if (exiting) return;
  exiting = true;
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  if (on_run) on_run(app(), e);
  backend_->quit(code);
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
  auto core = std::make_shared<Core>(std::move(context), std::move(backend));
  for (auto& [type, value] : states_) core->states.emplace(type, std::move(value));
  core->on_menu = std::move(on_menu_);
  core->setup = std::move(setup_);
  core->on_window = std::move(on_window_);
  core->on_command = std::move(on_command_);
  core->deep_links = deep_links_;
  core->args = std::move(args_);
  App app(core);
  Menu menu = app.default_menu();
  if (menu_) {
    auto built = menu_(app);
    if (!built) return base::fail(built.error());
    menu = std::move(*built);
  }
  if (auto r = core->backend_->configure(core->context, menu); !r) return base::fail(r.error());
  return app;
}

}  // namespace shell
