/*
 * Adapts the shell app to the companion interface. Emitted events go to the page through a
 * shell::App rebuilt from a weakly held application. Semantic events are forwarded to the capture
 * manager when one was given.
 */
#include "companion/shell_app.hpp"

#include <optional>
#include <string>
#include <utility>

#include "smart_capture/manager.hpp"

namespace velotra_desktop_lib::companion {
namespace {

class ShellCompanionApp final : public CompanionApp {
 public:
  ShellCompanionApp(const shell::App& app, std::shared_ptr<smart_capture::SmartCaptureManager> capture)
      : application_(app.application()), capture_(std::move(capture)) {}

  // If the application is already gone, the event is dropped silently; the emit result is
  // discarded either way.
  void emit(std::string_view event, std::string payload_json) override {
    // The listener outlives nothing: at exit it must not keep the application alive.
    if (auto application = application_.lock())
      (void)shell::App(std::move(application)).emit(std::string(event), std::move(payload_json));
  }

  smart_capture::Fallible<void> submit_companion(capture_protocol::CompanionSemanticEvent event) override {
    // A null manager yields an invalid_state failure instead of a call.
    if (!capture_) return base::fail(smart_capture::SmartCaptureFailure::invalid_state("활성 세션이 없습니다."));
    return capture_->submit_companion(std::move(event));
  }

 private:
  std::weak_ptr<shell::Application> application_;
  std::shared_ptr<smart_capture::SmartCaptureManager> capture_;
};

}  // namespace

AppHandle shell_companion_app(const shell::App& app, std::shared_ptr<smart_capture::SmartCaptureManager> capture) {
  return std::make_shared<ShellCompanionApp>(app, std::move(capture));
}

}  // namespace velotra_desktop_lib::companion
