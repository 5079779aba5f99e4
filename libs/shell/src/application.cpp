#include <malloc.h>

#include <cstdio>
#include <future>

#include "application.hpp"
#include "json/writer.hpp"

namespace shell {

namespace {

// Past this a message's text is big enough that the allocator would keep its pages after it.
constexpr std::size_t kLargeMessageBytes = std::size_t{1} << 20;

// The allocator keeps freed pages of its arenas for later; after a large message they go back.
void give_back_memory() { malloc_trim(0); }

}  // namespace

// ---- Application ------------------------------------------------------------------------------

Application::Application(Context ctx, std::shared_ptr<Backend> backend)
    : context(std::move(ctx)), backend_(std::move(backend)) {}

Application::~Application() = default;

Result<void> Application::run_on_main(const std::function<void()>& task) {
  if (backend_->on_main_thread()) {
    task();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    std::lock_guard lock(loop_mutex_);
    // Nothing would run the task: the loop's last drain has passed.
    if (loop_ended_) return base::fail(application_ended());
    // The task runs before the waiter returns, so it may refer to the waiter's frame.
    backend_->post([&task, done] {
      task();
      done->set_value();
    });
  }
  finished.wait();
  return {};
}

void Application::end_of_loop() {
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

void Application::loop_ready() {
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

void Application::page_message(std::string text, Responder responder) {
  if (text.size() > kMaxCommandMessageBytes) {
    responder.reject(message_too_large(text.size()));
    std::string().swap(text);
    give_back_memory();
    return;
  }
  std::weak_ptr<Application> weak = weak_from_this();
  // Read on the pool: a large message must not hold the main thread.
  (void)pool.submit([weak, text = std::move(text), responder]() mutable {
    auto application = weak.lock();
    if (!application) return;
    const bool large = text.size() > kLargeMessageBytes;
    auto command = parse_command_message(text);
    std::string().swap(text);
    if (!command) {
      responder.reject(json::quoted("malformed command message"));
    } else {
      application->dispatch(command->name, std::move(command->args), responder);
      command.reset();
    }
    if (large) give_back_memory();
  });
}

void Application::dispatch(const std::string& name, std::string args_json, const Responder& page) {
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

void Application::menu_activated(const std::string& id) {
  if (on_menu) on_menu(app(), id);
}

void Application::tray_event(const std::string& tray_id, const TrayEvent& event) {
  auto it = trays.find(tray_id);
  if (it == trays.end() || !it->second.second.on_event) return;
  auto handler = it->second.second.on_event;
  handler(app(), event);
}

void Application::window_event(const std::string& label, WindowEvent& event) {
  if (on_window) on_window(Window(weak_from_this(), label), event);
}

void Application::reopen() {
  RunEvent e;
  e.kind = RunEvent::Kind::Reopen;
  e.has_visible_windows = backend_->window_visible(context.config.window.label);
  if (on_run) on_run(app(), e);
}

void Application::open_urls(std::vector<std::string> urls) {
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

void Application::exit_requested(std::optional<int> code) {
  if (exiting) return;
  RunEvent e;
  e.kind = RunEvent::Kind::ExitRequested;
  e.code = code;
  if (on_run) on_run(app(), e);
  if (e.exit_prevented) return;
  finish(code.value_or(0));
}

void Application::terminated() { finish(0); }

void Application::finish(int code) {
  if (exiting) return;
  exiting = true;
  RunEvent e;
  e.kind = RunEvent::Kind::Exit;
  if (on_run) on_run(app(), e);
  backend_->quit(code);
}

}  // namespace shell
