#include "cloud/shell_link_app.hpp"

#include <optional>
#include <string>
#include <utility>

#include "task_runtime/task_runtime.hpp"

namespace velotra_desktop_lib::cloud {

using task_runtime::TaskRuntime;
namespace {

class ShellLinkApp final : public LinkApp {
 public:
  ShellLinkApp(const shell::App& app, std::shared_ptr<TaskRuntime> runtime)
      : application_(app.application()), runtime_(runtime) {}

  void emit(std::string_view event, std::string payload_json) override {
    if (auto app = lock()) (void)app->emit(std::string(event), std::move(payload_json));
  }

  void show_main_window() override {
    auto app = lock();
    if (!app) return;
    if (auto window = app->window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
  }

  void spawn(std::function<void()> task) override {
    // The exchange waits on the network, never on the pickers' threads.
    if (auto runtime = runtime_.lock()) runtime->spawn(std::move(task), task_runtime::Lane::Network);
  }

 private:
  // An exchange still running at exit must not be what keeps the application, and the
  // runtime it runs on, alive.
  std::optional<shell::App> lock() const {
    auto application = application_.lock();
    if (!application) return std::nullopt;
    return shell::App(std::move(application));
  }
  std::weak_ptr<shell::Application> application_;
  std::weak_ptr<TaskRuntime> runtime_;
};

}  // namespace

AppHandle shell_link_app(shell::App app, std::shared_ptr<TaskRuntime> runtime) {
  return std::make_shared<ShellLinkApp>(std::move(app), std::move(runtime));
}

}  // namespace velotra_desktop_lib::cloud
