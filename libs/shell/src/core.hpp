#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "shell/shell.hpp"

namespace shell {

// Runs page commands off the main thread, so that a command that blocks (or waits for the
// main thread) never stalls the loop.
class CommandPool {
 public:
  explicit CommandPool(std::size_t threads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  void submit(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

class Core final : public Host, public std::enable_shared_from_this<Core> {
 public:
  Core(Context context, std::shared_ptr<Backend> backend);
  ~Core() override;

  App app() { return App(shared_from_this()); }

  // Host
  void loop_ready() override;
  void page_command(std::string name, std::string args, Responder responder) override;
  void menu_activated(const std::string& id) override;
  void tray_event(const std::string& tray_id, const TrayEvent& event) override;
  void window_event(const std::string& label, WindowEvent& event) override;
  void reopen() override;
  void open_urls(std::vector<std::string> urls) override;
  void exit_requested(std::optional<int> code) override;
  void terminated() override;

  Result<void> run_on_main(const std::function<void()>& task);
  void post(std::function<void()> task) { backend_->post(std::move(task)); }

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
};

}  // namespace shell
