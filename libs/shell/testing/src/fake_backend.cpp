/*
 * Stands in for a native windowing backend in tests: one worker thread plays the main thread and
 * runs posted tasks in order from a locked queue. The constructor starts that thread and records
 * its id. on_main posts a body and blocks its caller until the body has run; every host callback
 * (menus, tray, close requests, page messages) reaches the Host that run installed this way. run
 * blocks until quit fulfils the exit promise, then clears the host through the same queue.
 * Windows, status items, emitted events and menu texts are kept in plain fields for tests to read.
 */
#include "shell/fake_backend.hpp"

#include "json/writer.hpp"

namespace shell::fake {

FakeBackend::FakeBackend() : ready_future_(ready_.get_future().share()) {
  thread_ = std::thread([this] { loop(); });
  std::promise<void> started;
  auto f = started.get_future();
  // The wait below means main_id_ is set before the constructor returns, and it keeps the
  // by-reference capture of the stack-local `started` valid.
  post([&] {
    main_id_ = std::this_thread::get_id();
    started.set_value();
  });
  f.wait();
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FakeBackend::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // The predicate lets the queue be empty here only when stop_ is set, so tasks still queued
      // at destruction run before the worker ends.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock so a task may post further tasks without deadlocking.
    task();
  }
}

void FakeBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool FakeBackend::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

// Blocks until the worker has run `body`, which keeps by-reference captures valid. Called from the
// worker itself, it would wait on a task that only that thread could run.
void FakeBackend::on_main(const std::function<void()>& body) {
  std::promise<void> done;
  auto f = done.get_future();
  post([&] {
    body();
    done.set_value();
  });
  f.wait();
}

Result<void> FakeBackend::configure(const Context& ctx, const Menu& menu) {
  context = ctx;
  application_menu = menu;
  return {};
}

int FakeBackend::run(Host& host, std::vector<std::string>) {
  // A promise's future can be taken only once, so each backend serves a single run.
  auto exited = exited_.get_future();
  post([this, &host] {
    host_ = &host;
    running_ = true;
    if (!launch_urls.empty()) host.open_urls(launch_urls);
    host.loop_ready();
    ready_.set_value();
  });
  // Blocks the caller until quit sets the exit code.
  const int code = exited.get();
  // Leaves the queue empty of work that still refers to the host.
  on_main([this] { host_ = nullptr; });
  return code;
}

void FakeBackend::quit(int code) {
  // Setting the promise twice would throw. running_ makes a second quit, or a quit before run's
  // task has started, do nothing.
  if (!running_) return;
  running_ = false;
  quit_code = code;
  exited_.set_value(code);
}

void FakeBackend::wait_ready() { ready_future_.wait(); }

Result<void> FakeBackend::create_window(const WindowConfig& window) {
  // window_error lets a test force creation to fail. A repeated label only updates the existing
  // entry's visibility.
  if (window_error) return base::fail(Error{*window_error});
  windows[window.label].visible = window.visible;
  return {};
}

bool FakeBackend::has_window(const std::string& label) const { return windows.count(label) != 0; }

Result<void> FakeBackend::window_op(const std::string& label, WindowOp op) {
  auto it = windows.find(label);
  if (it == windows.end()) return base::fail(Error{"no window " + label});
  auto& w = it->second;
  // Every op is logged, including Unminimize on a window the fake never marked as minimized.
  w.ops.push_back(op);
  switch (op) {
    case WindowOp::Show: w.visible = true; break;
    case WindowOp::Hide: w.visible = false; break;
    case WindowOp::Unminimize: w.minimized = false; break;
    case WindowOp::Focus: ++w.focus_count; break;
  }
  return {};
}

bool FakeBackend::window_visible(const std::string& label) const {
  auto it = windows.find(label);
  return it != windows.end() && it->second.visible;
}

void FakeBackend::emit(const std::string& event, const std::string& payload_json) {
  emitted.push_back({event, payload_json});
}

void FakeBackend::menu_item_changed(const MenuItem& item) { menu_texts[item.id()] = item.text(); }

Result<std::shared_ptr<NativeStatusItem>> FakeBackend::create_status_item(const TrayBuilder& builder) {
  if (status_item_error) return base::fail(Error{*status_item_error});
  auto item = std::make_shared<FakeStatusItem>(builder);
  item->exported_ = status_items_exported;
  status_items[builder.id] = item;
  status_menu_on_left_click[builder.id] = builder.menu_on_left_click;
  return std::shared_ptr<NativeStatusItem>(item);
}

void FakeBackend::activate_menu(const std::string& id) {
  // Each host callback below runs on the worker and is dropped when no host is set, either before
  // run's task has run or after run has returned.
  on_main([&] {
    if (host_) host_->menu_activated(id);
  });
}

void FakeBackend::tray(const std::string& id, const TrayEvent& event) {
  on_main([&] {
    if (host_) host_->tray_event(id, event);
  });
}

bool FakeBackend::request_close(const std::string& label) {
  bool closed = false;
  on_main([&] {
    if (!host_) return;
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    host_->window_event(label, e);
    // The host's handler may set close_prevented; otherwise the window is forgotten and the close
    // is reported.
    if (!e.close_prevented) {
      windows.erase(label);
      closed = true;
    }
  });
  return closed;
}

void FakeBackend::reopen() {
  on_main([&] {
    if (host_) host_->reopen();
  });
}

void FakeBackend::open_urls(std::vector<std::string> urls) {
  on_main([&] {
    if (host_) host_->open_urls(std::move(urls));
  });
}

void FakeBackend::request_exit_without_windows() {
  on_main([&] {
    if (host_) host_->exit_requested(std::nullopt);
  });
}

void FakeBackend::terminate() {
  on_main([&] {
    if (host_) host_->terminated();
  });
}

std::future<Answer> FakeBackend::invoke(std::string name, std::string args) {
  // Only name is quoted; args is spliced in as is, so it must already be JSON text.
  return send_message(R"({"name":)" + json::quoted(name) + R"(,"args":)" + args + "}");
}

std::future<Answer> FakeBackend::send_message(std::string text) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto f = answer->get_future();
  on_main([&] {
    // Without a host, `answer` is never moved. It is destroyed unset when send_message returns,
    // and the future then reports broken_promise.
    if (!host_) return;
    // Like a page's reply: answered and released on the main thread only.
    auto reply = std::make_shared<PageReply>(*this, std::move(answer));
    host_->page_message(std::move(text),
                        answer_on_main(*this, std::move(reply), [](PageReply& p, bool ok, std::string json) {
                          p.promise->set_value(Answer{ok, std::move(json)});
                        }));
  });
  return f;
}

FakeBackend::PageReply::~PageReply() {
  // Counts replies released on any thread but the worker, for tests to assert none were.
  if (!backend.on_main_thread()) ++backend.replies_released_off_main;
}

void FakeBackend::drain_posted(bool) {
  // The fake's main thread outlives the loop, so it drains its own queue.
  on_main([] {});
}

}  // namespace shell::fake
