#include <algorithm>
#include <unordered_map>

#include "capture_devices/discovery.hpp"
#include "capture_macos/permissions.hpp"
#include "cloud/manager.hpp"
#include "companion/manager.hpp"
#include "companion/shell_app.hpp"
#include "device_capture/manager.hpp"
#include "json/writer.hpp"
#include "lib/command_args.hpp"
#include "lib/commands.hpp"
#include "lib/lib.hpp"
#include "lib/startup.hpp"
#include "menu_bar/menu_bar.hpp"
#include "platform/uuid.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/recovery.hpp"
#include "task_runtime/task_runtime.hpp"

namespace velotra_desktop_lib {

namespace {

namespace sc = smart_capture;
using capture_domain::Platform;
using capture_domain::TargetKind;
using task_runtime::Lane;
using task_runtime::TaskRuntime;

// What a command finds in the application state.
struct Services {
  shell::App app;
  std::shared_ptr<EngineHost> host;
  std::shared_ptr<sc::SmartCaptureManager> capture;
  std::shared_ptr<device_capture::DeviceCaptureManager> device;
  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<cloud::DesktopCloudManager> cloud;
  std::shared_ptr<companion::CompanionManager> companion;
  [[nodiscard]] const sc::EngineContext& engine() const { return *host->handle; }
  [[nodiscard]] capture_macos::Permissions& permissions() const { return *host->handle->backends.permissions; }
};

template <typename T>
std::string compact(const T& value) {
  return json::to_compact(value);
}

// Resolves with the value's JSON (null for none) or rejects with the error record's.
template <typename T, typename E>
void answer(const shell::Invoke& call, const base::Result<T, E>& result) {
  if (!result) {
    call.responder.reject(compact(result.error()));
  } else if constexpr (std::is_void_v<T>) {
    call.responder.resolve("null");
  } else {
    call.responder.resolve(compact(*result));
  }
}

// A snapshot, or null when no session is held.
void resolve_snapshot(const shell::Invoke& call, const std::optional<sc::SmartCaptureSnapshot>& snapshot) {
  call.responder.resolve(compact(snapshot));
}

// Reads one argument or rejects the call with the invalid-argument text.
template <typename T>
std::optional<T> argument(const shell::Invoke& call, base::Result<T, std::string> read) {
  if (read) return std::move(*read);
  call.responder.reject(json::quoted(read.error()));
  return std::nullopt;
}

// The page's argument records.
struct TextArgument {
  std::string text;
};
constexpr auto text_argument(std::string_view key) {
  return json::record<TextArgument>("text argument", json::field(key, &TextArgument::text));
}

struct TargetArgument {
  sc::CaptureTarget target = sc::CaptureTarget::Window;
};
constexpr auto kTargetArgument = json::record<TargetArgument>(
    "target argument",
    json::field("target", &TargetArgument::target, read_page_enum<sc::CaptureTarget, sc::kCaptureTargetWords>));

enum class MirroredPlatform : std::uint8_t { Ios = 0, Android = 1 };
constexpr std::string_view kPlatformWords[] = {"ios", "android"};
struct PlatformArgument {
  MirroredPlatform platform = MirroredPlatform::Ios;
};
constexpr auto kPlatformArgument = json::record<PlatformArgument>(
    "platform argument",
    json::field("platform", &PlatformArgument::platform, read_page_enum<MirroredPlatform, kPlatformWords>));

std::optional<sc::CaptureTarget> target_argument(const shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kTargetArgument));
  if (!read) return std::nullopt;
  return read->target;
}

std::optional<std::string> string_argument(const shell::Invoke& call, std::string_view key) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(text_argument(key)));
  if (!read) return std::nullopt;
  return std::move(read->text);
}

// The recording that recovery must leave alone: the device session when the id names it,
// else the desktop one.
std::optional<std::string> live_session_id(const Services& s, std::string_view requested) {
  if (auto device = device_capture::device_capture_snapshot(*s.device);
      device && platform::canonical_uuid(requested) == device->session_id) {
    return device->session_id;
  }
  if (auto desktop = s.capture->snapshot()) return desktop->session_id;
  return std::nullopt;
}

// The device engine's side of the menu bar, which keeps its status apart from the desktop's.
class DeviceStatusToMenuBar final : public sc::StatusReporter {
 public:
  explicit DeviceStatusToMenuBar(shell::App app) : app_(std::move(app)) {}
  void update_capture_status(sc::SmartCaptureStatus status) override {
    menu_bar::update_capture_status(app_, status, menu_bar::CaptureEngine::Device);
  }

 private:
  shell::App app_;
};

device_capture::DeviceHost device_host(const Services& s) {
  const sc::EngineContext& engine = s.engine();
  return {engine.files, engine.app_data_dir, std::make_shared<DeviceStatusToMenuBar>(s.app), engine.events};
}

struct AdbPathArgument {
  std::optional<std::string> custom_adb_path;
};
constexpr auto kAdbPathArgument = json::record<AdbPathArgument>(
    "device inventory arguments", json::field("customAdbPath", &AdbPathArgument::custom_adb_path));

struct DeviceSelectArguments {
  capture_devices::DeviceTarget target;
  std::optional<std::string> custom_adb_path;
};
constexpr auto kDeviceSelectArguments = json::record<DeviceSelectArguments>(
    "device select arguments",
    json::field("target", &DeviceSelectArguments::target, capture_devices::read_device_target),
    json::field("customAdbPath", &DeviceSelectArguments::custom_adb_path));

void device_inventory(const Services& s, shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kAdbPathArgument));
  if (!read) return;
  call.responder.resolve(compact(capture_devices::discover_devices(s.device->environment(), read->custom_adb_path)));
}

void select_device(const Services& s, shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kDeviceSelectArguments));
  if (!read) return;
  answer(call,
         device_capture::select_device_capture_target(device_host(s), *s.device, read->target, read->custom_adb_path));
}

// A device command that takes the application and the manager alone.
template <auto Command>
void device_command(const Services& s, shell::Invoke& call) {
  answer(call, Command(device_host(s), *s.device));
}

void select_desktop(const Services& s, shell::Invoke& call) {
  auto target = target_argument(call);
  if (!target) return;
  answer(call, s.capture->select(s.host->handle, *target));
}

void select_mirrored(const Services& s, shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kPlatformArgument));
  if (!read) return;
  const Platform platform = read->platform == MirroredPlatform::Ios ? Platform::Ios : Platform::Android;
  capture_protocol::NativeSource source{capture_protocol::NativeSource::MirroredDevice{platform}};
  answer(call, s.capture->select_with_source(s.host->handle, source, TargetKind::MirroredDevice));
}

struct UploadArguments {
  std::string directory;
  cloud::CloudUploadCommands commands;
};
constexpr auto kUploadArguments =
    json::record<UploadArguments>("upload arguments", json::field("directory", &UploadArguments::directory),
                                  json::field("commands", &UploadArguments::commands, &cloud::read_upload_commands));

// The upload may only delete a session directory, so it is handed the captures folder.
void upload_capture(const Services& s, shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kUploadArguments));
  if (!read) return;
  const sc::EngineContext& engine = s.engine();
  auto root = sc::captures_root(engine);
  if (!root) {
    answer(call, base::Result<void, cloud::CloudError>(base::fail(cloud::CloudError::io(root.error().message))));
    return;
  }
  answer(call, s.cloud->upload({*engine.files, *root}, read->directory, read->commands));
}

void picker_capture(const Services& s, shell::Invoke& call) {
  auto target = target_argument(call);
  if (!target) return;
  answer(call, capture_with_picker(s.engine(), *target, s.host->wall_clock));
}

using Handler = void (*)(const Services&, shell::Invoke&);

// Commands that run to completion on the calling command thread.
const std::unordered_map<std::string_view, Handler>& call_commands() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"upload_capture_to_cloud", upload_capture},
      {"reveal_capture",
       [](const Services& s, shell::Invoke& call) {
         if (auto path = string_argument(call, "path"))
           answer(call, reveal_capture(s.engine(), *s.host->opener, *path));
       }},
      {"capture_support",
       [](const Services& s, shell::Invoke& call) {
         call.responder.resolve(compact(capture_support(s.permissions())));
       }},
      {"open_marqen_url",
       [](const Services& s, shell::Invoke& call) {
         if (auto url = string_argument(call, "url")) {
           answer(call, open_marqen_url(*s.host->opener, s.host->service_origin, *url));
         }
       }},
      {"quit_desktop_app",
       [](const Services& s, shell::Invoke& call) {
         menu_bar::request_quit(s.app);
         call.responder.resolve("null");
       }},
      {"create_manual_step",
       [](const Services& s, shell::Invoke& call) { answer(call, create_manual_step(*s.capture)); }},
      {"start_smart_capture",
       [](const Services& s, shell::Invoke& call) {
         auto started = s.capture->start(s.host->handle);
         if (started && s.companion) s.companion->begin_capture(started->session_id);
         answer(call, started);
       }},
      {"pause_smart_capture",
       [](const Services& s, shell::Invoke& call) { answer(call, s.capture->pause(s.host->handle)); }},
      {"resume_smart_capture",
       [](const Services& s, shell::Invoke& call) { answer(call, s.capture->resume(s.host->handle)); }},
      {"recoverable_sessions",
       [](const Services& s, shell::Invoke& call) { answer(call, sc::recoverable_sessions(s.engine())); }},
      {"read_capture_manifest",
       [](const Services& s, shell::Invoke& call) {
         auto directory = string_argument(call, "directory");
         if (!directory) return;
         auto manifest = read_capture_manifest(s.engine(), *directory);
         if (manifest) {
           call.responder.resolve(std::move(*manifest));
         } else {
           call.responder.reject(compact(manifest.error()));
         }
       }},
      {"smart_capture_snapshot",
       [](const Services& s, shell::Invoke& call) { resolve_snapshot(call, s.capture->snapshot()); }},
      {"device_inventory", device_inventory},
      {"start_device_capture", device_command<device_capture::start_device_capture>},
      {"pause_device_capture", device_command<device_capture::pause_device_capture>},
      {"resume_device_capture", device_command<device_capture::resume_device_capture>},
      {"device_capture_snapshot",
       [](const Services& s, shell::Invoke& call) {
         resolve_snapshot(call, device_capture::device_capture_snapshot(*s.device));
       }},
      {"finalize_device_capture", device_command<device_capture::finalize_device_capture>},
      {"create_manual_device_step", device_command<device_capture::create_manual_device_step>},
      {"select_device_capture_target", select_device},
      {"finalize_smart_capture",
       [](const Services& s, shell::Invoke& call) {
         auto finalized = s.capture->finalize(s.host->handle);
         if (finalized && s.companion) s.companion->end_capture();
         answer(call, finalized);
       }},
      {"companion_snapshot",
       [](const Services& s, shell::Invoke& call) {
         call.responder.resolve(s.companion ? compact(s.companion->snapshot()) : std::string("null"));
       }},
      {"reset_companion_pairing",
       [](const Services& s, shell::Invoke& call) {
         if (!s.companion) {
           call.responder.reject(json::quoted("no companion"));
           return;
         }
         auto reset = s.companion->reset_pairing(companion::shell_companion_app(s.app, s.capture));
         if (reset) {
           call.responder.resolve(compact(*reset));
         } else {
           call.responder.reject(json::quoted(reset.error()));
         }
       }},
      {"discard_recovered_capture",
       [](const Services& s, shell::Invoke& call) {
         if (auto id = string_argument(call, "sessionId")) {
           answer(call, sc::discard_recovered_capture(s.engine(), *id, live_session_id(s, *id)));
         }
       }},
      {"preserve_recovered_capture",
       [](const Services& s, shell::Invoke& call) {
         if (auto id = string_argument(call, "sessionId")) {
           answer(call, sc::preserve_recovered_capture(s.engine(), *id, live_session_id(s, *id)));
         }
       }},
      {"open_accessibility_settings",
       [](const Services&, shell::Invoke& call) { answer(call, open_privacy_settings("Privacy_Accessibility")); }},
      {"prepare_input_monitoring_setup",
       [](const Services& s, shell::Invoke& call) { answer(call, prepare_input_monitoring_setup(s.permissions())); }},
      {"open_screen_recording_settings",
       [](const Services&, shell::Invoke& call) { answer(call, open_screen_recording_settings()); }},
      {"open_input_monitoring_settings",
       [](const Services&, shell::Invoke& call) { answer(call, open_privacy_settings("Privacy_ListenEvent")); }},
      {"request_accessibility_permission",
       [](const Services& s, shell::Invoke& call) { answer(call, request_accessibility_permission(s.permissions())); }},
      {"request_screen_recording_permission",
       [](const Services& s, shell::Invoke& call) {
         const auto state = request_screen_recording_permission(s.permissions());
         call.responder.resolve(state == PermissionState::Granted ? "\"granted\"" : "\"not-granted\"");
       }},
      {"desktop_connection_snapshot",
       [](const Services& s, shell::Invoke& call) { call.responder.resolve(compact(s.cloud->snapshot())); }},
      {"begin_desktop_connection",
       [](const Services& s, shell::Invoke& call) { answer(call, s.cloud->begin_connection()); }},
      {"disconnect_desktop_connection",
       [](const Services& s, shell::Invoke& call) { answer(call, s.cloud->disconnect()); }},
      {"request_input_monitoring_permission",
       [](const Services& s, shell::Invoke& call) {
         call.responder.resolve(compact(s.permissions().request_listen_event_access()));
       }},
  };
  return table;
}

// Commands that may wait on the outside or behind an engine lock: they answer like the others,
// but on a lane of the runtime, so that a device or a keyring that never answers, or a finalize
// draining a long backlog, cannot hold every command thread (each device tool run has its
// deadline; the lane only keeps the wait off the pool). The device snapshot stays a quick
// command: it never waits for a device command.
const std::unordered_map<std::string_view, Lane>& outside_commands() {
  static const std::unordered_map<std::string_view, Lane> table = {
      {"device_inventory", Lane::Devices},
      {"select_device_capture_target", Lane::Devices},
      {"start_device_capture", Lane::Devices},
      {"pause_device_capture", Lane::Devices},
      {"resume_device_capture", Lane::Devices},
      {"create_manual_device_step", Lane::Devices},
      {"finalize_device_capture", Lane::Devices},
      {"desktop_connection_snapshot", Lane::Keyring},
      {"begin_desktop_connection", Lane::Keyring},
      {"disconnect_desktop_connection", Lane::Keyring},
      {"reset_companion_pairing", Lane::Keyring},
      {"upload_capture_to_cloud", Lane::Network},
      // These take the desktop engine's locks and may wait behind a finalize for as long as the
      // worker's backlog takes; the snapshot never waits for them.
      {"start_smart_capture", Lane::Engine},
      {"pause_smart_capture", Lane::Engine},
      {"resume_smart_capture", Lane::Engine},
      {"create_manual_step", Lane::Engine},
      {"finalize_smart_capture", Lane::Engine},
  };
  return table;
}

// Commands that wait for the user: they run as tasks on the shared runtime and read their
// arguments there.
const std::unordered_map<std::string_view, Handler>& task_commands() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"capture_with_picker", picker_capture},
      {"select_smart_capture_target", select_desktop},
      {"select_mirrored_device_target", select_mirrored},
  };
  return table;
}

}  // namespace

std::vector<std::string_view> routed_commands() {
  std::vector<std::string_view> names;
  for (const auto* table : {&call_commands(), &task_commands()}) {
    for (const auto& [name, handler] : *table) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool dispatch_command(const shell::App& app, shell::Invoke& call) {
  const auto& calls = call_commands();
  const auto& tasks = task_commands();
  const auto as_call = calls.find(call.name);
  const auto as_task = as_call == calls.end() ? tasks.find(call.name) : tasks.end();
  if (as_call == calls.end() && as_task == tasks.end()) return false;

  Services services{app,
                    app.state<EngineHost>(),
                    app.state<sc::SmartCaptureManager>(),
                    app.state<device_capture::DeviceCaptureManager>(),
                    app.state<TaskRuntime>(),
                    app.state<cloud::DesktopCloudManager>(),
                    app.state<companion::CompanionManager>()};
  // Start-up registers these before the page loads; without them every command is unknown.
  if (!services.host || !services.host->handle || !services.capture || !services.device || !services.runtime ||
      !services.cloud) {
    return false;
  }

  if (as_call != calls.end()) {
    if (const auto lane = outside_commands().find(call.name); lane != outside_commands().end()) {
      services.runtime->spawn([services, handler = as_call->second, call]() mutable { handler(services, call); },
                              lane->second);
      return true;
    }
    as_call->second(services, call);
    return true;
  }
  services.runtime->spawn([services, handler = as_task->second, call]() mutable { handler(services, call); });
  return true;
}

}  // namespace velotra_desktop_lib
