#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "shell/shell.hpp"

namespace shell {

// Runs page commands off the main thread, so that a command that blocks (or waits for the
// main thread) never stalls the loop. Its threads are joined by `shutdown`, which the thread
// that ran the loop calls: a task may hold the last reference to the core that owns the
// pool, so the pool's own destructor must never be where its threads are joined.
class CommandPool {
 public:
  explicit CommandPool(std::size_t threads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  // False once the pool has shut down; the task is then dropped on the caller's thread.
  bool submit(std::function<void()> task);
  // Lets the queued and running tasks finish, then joins every thread. Never call it from a
  // task of this pool.
  void shutdown();
  // Whether the calling thread is one of this pool's.
  [[nodiscard]] bool on_pool_thread() const;

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The page's message: {"name": <string>, "args": <object>}, "args" absent meaning {}.
struct CommandMessage {
  std::string name;
  std::string args;  // JSON text of an object, as the page wrote it
};
std::optional<CommandMessage> parse_command_message(std::string_view text);

class Core final : public Host, public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::shared_ptr<Backend> backend);
  ~Core() override;

  App app() { return App(shared_from_this()); }

  // Host
  void loop_ready() override;
  void page_message(std::string text, Responder responder) override;
  void menu_activated(const std::string& id) override;
  void tray_event(const std::string& tray_id, const TrayEvent& event) override;
  void window_event(const std::string& label, WindowEvent& event) override;
  void reopen() override;
  void open_urls(std::vector<std::string> urls) override;
  void exit_requested(std::optional<int> code) override;
  void terminated() override;

  Result<void> run_on_main(const std::function<void()>& task);
  void post(std::function<void()> task) { backend_->post(std::move(task)); }
  // Called by App::run on the thread that ran the loop, once the loop has ended.
  void end_of_loop();

  Context context;
  std::shared_ptr<Backend> backend_;

  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  MenuHandler on_menu;
  SetupHook setup;
  WindowHandler on_window;
  CommandHandler on_command;
  RunHandler on_run;
  bool deep_links = false;
  std::vector<std::string> args;

  // Main thread only.
  std::optional<std::vector<std::string>> current_urls;
  std::vector<UrlHandler> url_handlers;
  std::map<std::string, std::pair<std::shared_ptr<NativeStatusItem>, TrayBuilder>> trays;
  bool exiting = false;

  CommandPool pool{4};

 private:
  void finish(int code);
  void dispatch(const std::string& name, std::string args_json, const Responder& page);
  // Guards `loop_ended` together with the posts of run_on_main, so that a waiter either
  // posts before the end (and the final drain runs its task) or is refused.
  std::mutex loop_mutex_;
  bool loop_ended_ = false;
};

}  // namespace shell
