#pragma once

#include <map>
#include <mutex>

#include "command_pool.hpp"
#include "shell/shell.hpp"

namespace shell {

inline Error application_ended() { return Error{"the application has ended"}; }

// The running application behind every App handle: it is the backend's host, holds the
// app state, the handlers and the command pool.
class Application final : public Host, public std::enable_shared_from_this<Application> {
 public:
  Application(Context context, std::shared_ptr<Backend> backend);
  ~Application() override;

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
