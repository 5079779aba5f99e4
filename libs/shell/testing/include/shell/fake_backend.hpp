#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "shell/shell.hpp"

namespace shell::fake {

struct Emitted {
  std::string event;
  std::string payload;
};

struct Answer {
  bool ok = false;
  std::string json;
};

struct FakeWindow {
  bool visible = true;
  bool minimized = false;
  int focus_count = 0;
  std::vector<WindowOp> ops;
};

class FakeStatusItem final : public NativeStatusItem {
 public:
  explicit FakeStatusItem(const TrayBuilder& builder)
      : icon_(builder.icon), shown_(builder.icon), tooltip_(builder.tooltip) {}
  [[nodiscard]] bool exported() const override { return exported_; }
  [[nodiscard]] const platform::RgbaImage& base_icon() const override { return icon_; }
  void show_icon(const platform::RgbaImage& icon) override { shown_ = icon; }
  void set_tooltip(const std::string& text) override { tooltip_ = text; }

  bool exported_ = true;
  platform::RgbaImage icon_;
  platform::RgbaImage shown_;
  std::string tooltip_;
};

// A backend with its own main thread and queue. It records what the shell asked of it and
// lets tests inject what a user or the system would do; every injection runs on the main
// thread and returns once it has been handled.
class FakeBackend final : public Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  // Backend
  Result<void> configure(const Context& context, const Menu& application_menu) override;
  int run(Host& host, std::vector<std::string> args) override;
  void quit(int code) override;
  void post(std::function<void()> task) override;
  void drain_posted(bool final) override;
  [[nodiscard]] bool on_main_thread() const override;
  Result<void> create_window(const WindowConfig& window) override;
  [[nodiscard]] bool has_window(const std::string& label) const override;
  Result<void> window_op(const std::string& label, WindowOp op) override;
  [[nodiscard]] bool window_visible(const std::string& label) const override;
  void emit(const std::string& event, const std::string& payload_json) override;
  void menu_item_changed(const MenuItem& item) override;
  Result<std::shared_ptr<NativeStatusItem>> create_status_item(const TrayBuilder& builder) override;

  // Set before the loop starts.
  std::vector<std::string> launch_urls;  // handed to the shell before it is ready
  bool status_items_exported = true;     // false: created items are not on offer
  std::optional<std::string> status_item_error;
  std::optional<std::string> window_error;

  // Injections (any thread but the main one).
  void wait_ready();
  void activate_menu(const std::string& id);
  void tray(const std::string& id, const TrayEvent& event);
  // Answers whether the close went ahead.
  bool request_close(const std::string& label);
  void reopen();
  void open_urls(std::vector<std::string> urls);
  void request_exit_without_windows();
  void terminate();
  // A command as the page sends it; `args` is JSON text.
  std::future<Answer> invoke(std::string name, std::string args = "{}");
  // A message as the page posted it, read or refused by the shell.
  std::future<Answer> send_message(std::string text);
  // Runs `body` on the main thread and waits: for reading the records consistently.
  void on_main(const std::function<void()>& body);

  // Records (read them through on_main, or after run has returned).
  std::map<std::string, FakeWindow> windows;
  std::vector<Emitted> emitted;
  Menu application_menu;
  std::map<std::string, std::string> menu_texts;  // id -> text after changes
  std::map<std::string, std::shared_ptr<FakeStatusItem>> status_items;
  std::map<std::string, bool> status_menu_on_left_click;
  std::optional<int> quit_code;
  Context context;
  // Page replies whose last reference was dropped off the main thread (must stay 0).
  std::atomic<int> replies_released_off_main{0};

 private:
  struct PageReply {
    PageReply(FakeBackend& b, std::shared_ptr<std::promise<Answer>> p) : backend(b), promise(std::move(p)) {}
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;
    ~PageReply();
    FakeBackend& backend;
    std::shared_ptr<std::promise<Answer>> promise;
  };
  void loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  Host* host_ = nullptr;
  std::promise<int> exited_;
  std::promise<void> ready_;
  std::shared_future<void> ready_future_;
  bool running_ = false;
  std::thread::id main_id_;
  std::thread thread_;
};

}  // namespace shell::fake
