#include "capture_macos/permissions.hpp"
#include "json/writer.hpp"
#include "lib/lib.hpp"
#include "menu_bar/menu_bar.hpp"

namespace velotra_desktop_lib {

namespace {

template <typename T>
std::string compact(const T& value) {
  return json::to_compact(value);
}

std::string boolean(bool value) { return value ? "true" : "false"; }

template <typename T>
void answer(const shell::Invoke& call, const base::Result<T, CaptureCommandError>& result,
            const std::function<std::string(const T&)>& encode) {
  if (result) {
    call.responder.resolve(encode(*result));
  } else {
    call.responder.reject(compact(result.error()));
  }
}

void answer_void(const shell::Invoke& call, const CommandResult& result) {
  if (result) {
    call.responder.resolve("null");
  } else {
    call.responder.reject(compact(result.error()));
  }
}

}  // namespace

// The commands of the shell itself. The command surface routes the engines' commands here
// as it grows; a name it does not know is left to the shell, which rejects the call.
bool dispatch_command(const shell::App& app, shell::Invoke& call) {
  const std::string& name = call.name;
  auto host = app.state<EngineHost>();
  capture_macos::Backend* backend = host && host->handle ? host->handle->backend.get() : nullptr;

  if (name == "quit_desktop_app") {
    menu_bar::request_quit(app);
    call.responder.resolve("null");
    return true;
  }
  if (backend == nullptr) return false;
  if (name == "capture_support") {
    call.responder.resolve(compact(capture_support(*backend)));
  } else if (name == "open_screen_recording_settings") {
    answer_void(call, open_screen_recording_settings());
  } else if (name == "open_accessibility_settings") {
    answer_void(call, open_privacy_settings("Privacy_Accessibility"));
  } else if (name == "open_input_monitoring_settings") {
    answer_void(call, open_privacy_settings("Privacy_ListenEvent"));
  } else if (name == "request_accessibility_permission") {
    answer<bool>(call, request_accessibility_permission(*backend), boolean);
  } else if (name == "prepare_input_monitoring_setup") {
    answer<InputMonitoringSetup>(call, prepare_input_monitoring_setup(*backend),
                                 [](const InputMonitoringSetup& s) { return compact(s); });
  } else if (name == "request_screen_recording_permission") {
    const auto state = request_screen_recording_permission(*backend);
    call.responder.resolve(state == PermissionState::Granted ? "\"granted\"" : "\"not-granted\"");
  } else if (name == "request_input_monitoring_permission") {
    call.responder.resolve(boolean(capture_macos::platform::request_input_monitoring(*backend)));
  } else {
    return false;
  }
  return true;
}

}  // namespace velotra_desktop_lib
