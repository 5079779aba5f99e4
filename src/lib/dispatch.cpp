/*
 * Routes each command the page names to a handler. dispatch_command looks the name up in a
 * constant table and gathers the app's registered managers into a Services bundle. It then either
 * runs the handler on the calling thread or spawns it on the TaskRuntime lane the table gives that
 * command. Each handler reads its arguments through a CommandArgs record, calls into the capture,
 * device, cloud, companion or permission code, and settles the call's responder with JSON text
 * through resolve or reject. Names are checked for duplicates at compile time, and routed_commands
 * reports them sorted.
 */
#include <algorithm>
#include <array>
#include <optional>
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
#include "lib/dispatch.hpp"
#include "lib/permissions.hpp"
#include "lib/run.hpp"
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
  // Held by value; quit and reset_pairing pass it on to the menu bar and the companion shell app.
  shell::App app;
  std::shared_ptr<EngineHost> host;
  std::shared_ptr<sc::SmartCaptureManager> capture;
  std::shared_ptr<device_capture::DeviceCaptureManager> device;
  std::shared_ptr<TaskRuntime> runtime;
  std::shared_ptr<cloud::DesktopCloudManager> cloud;
  // Unlike the other pointers, dispatch_command does not require this one, so every handler that
  // touches it checks it for null first.
  std::shared_ptr<companion::CompanionManager> companion;
  // dispatch_command checks host and host->handle before any handler runs, so handlers may call
  // this without their own null check.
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
  // The failure branch comes first so a failed Result<void, E> still rejects; the if constexpr
  // keeps *result from being compiled when T is void.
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
  // An empty optional is written as JSON null, which is how the page learns that no session is
  // held.
  call.responder.resolve(compact(snapshot));
}

// Reads one argument or rejects the call with the invalid-argument text.
template <typename T>
std::optional<T> argument(const shell::Invoke& call, base::Result<T, std::string> read) {
  // On success the value is moved out of the Result, since the read record is not used again.
  if (read) return std::move(*read);
  // The error text is quoted so the rejection is a JSON string rather than bare text.
  call.responder.reject(json::quoted(read.error()));
  return std::nullopt;
}

// The page's argument records.
struct TextArgument {
  std::string text;
};
// Built per call from the key, so the one TextArgument record serves "path", "url", "directory"
// and "sessionId".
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
// The words follow the enumerator values in order, "ios" at 0 and "android" at 1, and
// read_page_enum is given both.
constexpr std::string_view kPlatformWords[] = {"ios", "android"};
struct PlatformArgument {
  MirroredPlatform platform = MirroredPlatform::Ios;
};
constexpr auto kPlatformArgument = json::record<PlatformArgument>(
    "platform argument",
    json::field("platform", &PlatformArgument::platform, read_page_enum<MirroredPlatform, kPlatformWords>));

// When this returns nullopt, argument has already rejected the call, so callers only return.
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
  // The requested id is canonicalised before comparing, so a differently written form of the same
  // UUID still matches the device session.
  if (auto device = device_capture::device_capture_snapshot(*s.device);
      device && platform::canonical_uuid(requested) == device->session_id) {
    return device->session_id;
  }
  if (auto desktop = s.capture->snapshot()) return desktop->session_id;
  return std::nullopt;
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
  // customAdbPath may be absent; discovery then gets nullopt in its place.
  call.responder.resolve(compact(capture_devices::discover_devices(s.device->environment(), read->custom_adb_path)));
}

void select_device(const Services& s, shell::Invoke& call) {
  const CommandArgs args(call.name, call.args);
  auto read = argument(call, args.read(kDeviceSelectArguments));
  if (!read) return;
  answer(call,
         device_capture::select_device_capture_target(s.host->device, *s.device, read->target, read->custom_adb_path));
}

// A device command that takes the device host and the manager alone.
template <auto Run>
void device_command(const Services& s, shell::Invoke& call) {
  // Run is a function template argument, so each device operation in the table gets its own
  // instantiation with the same (device host, manager) call shape.
  answer(call, Run(s.host->device, *s.device));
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
  // Only two page values exist, so anything not Ios maps to Android.
  const Platform platform = read->platform == MirroredPlatform::Ios ? Platform::Ios : Platform::Android;
  capture_protocol::NativeSource source{capture_protocol::NativeSource::MirroredDevice{platform}};
  // The mirrored device becomes a NativeSource, and the target kind is passed alongside it for the
  // selection.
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
  // Finding the captures folder can fail before any upload starts.
  auto root = sc::captures_root(engine);
  if (!root) {
    // The folder error is wrapped as a CloudError::io so the page sees the same error shape as an
    // upload failure.
    answer(call, base::Result<void, cloud::CloudError>(base::fail(cloud::CloudError::io(root.error().message))));
    return;
  }
  // The file backend and the captures root travel together as the scope the upload works within.
  answer(call, s.cloud->upload({*engine.files, *root}, read->directory, read->commands));
}

void picker_capture(const Services& s, shell::Invoke& call) {
  auto target = target_argument(call);
  if (!target) return;
  answer(call, capture_with_picker(s.engine(), *target, s.host->wall_clock));
}

// The commands that never wait.

void reveal(const Services& s, shell::Invoke& call) {
  // When the path is missing or malformed, string_argument has already rejected the call.
  if (auto path = string_argument(call, "path")) answer(call, reveal_capture(s.engine(), *s.host->opener, *path));
}

void support(const Services& s, shell::Invoke& call) {
  call.responder.resolve(compact(capture_support(s.permissions())));
}

void open_url(const Services& s, shell::Invoke& call) {
  if (auto url = string_argument(call, "url"))
    answer(call, open_marqen_url(*s.host->opener, s.host->service_origin, *url));
}

void quit(const Services& s, shell::Invoke& call) {
  // The quit request is made and the call resolves with null at once, without waiting for the app
  // to close.
  menu_bar::request_quit(s.app);
  call.responder.resolve("null");
}

void recoverable(const Services& s, shell::Invoke& call) { answer(call, sc::recoverable_sessions(s.engine())); }

// The manifest is answered as the JSON text it is read as.
void read_manifest(const Services& s, shell::Invoke& call) {
  auto directory = string_argument(call, "directory");
  if (!directory) return;
  auto manifest = read_capture_manifest(s.engine(), *directory);
  if (manifest) {
    // Resolved as the raw text read from disk, not re-encoded through compact, so it reaches the
    // page as the JSON it already is.
    call.responder.resolve(std::move(*manifest));
  } else {
    call.responder.reject(compact(manifest.error()));
  }
}

void desktop_snapshot(const Services& s, shell::Invoke& call) { resolve_snapshot(call, s.capture->snapshot()); }

void device_snapshot(const Services& s, shell::Invoke& call) {
  resolve_snapshot(call, device_capture::device_capture_snapshot(*s.device));
}

void companion_snapshot(const Services& s, shell::Invoke& call) {
  // Resolves null when no companion manager is registered.
  call.responder.resolve(s.companion ? compact(s.companion->snapshot()) : std::string("null"));
}

void discard_recovered(const Services& s, shell::Invoke& call) {
  if (auto id = string_argument(call, "sessionId")) {
    // The live session id goes along so the recovery code can tell which session is still
    // recording.
    answer(call, sc::discard_recovered_capture(s.engine(), *id, live_session_id(s, *id)));
  }
}

void preserve_recovered(const Services& s, shell::Invoke& call) {
  if (auto id = string_argument(call, "sessionId")) {
    answer(call, sc::preserve_recovered_capture(s.engine(), *id, live_session_id(s, *id)));
  }
}

void accessibility_settings(const Services&, shell::Invoke& call) {
  // The two privacy panes differ only in the identifier handed to open_privacy_settings.
  answer(call, open_privacy_settings("Privacy_Accessibility"));
}

void input_monitoring_settings(const Services&, shell::Invoke& call) {
  answer(call, open_privacy_settings("Privacy_ListenEvent"));
}

void screen_recording_settings(const Services&, shell::Invoke& call) { answer(call, open_screen_recording_settings()); }

void input_monitoring_setup(const Services& s, shell::Invoke& call) {
  answer(call, prepare_input_monitoring_setup(s.permissions()));
}

void request_accessibility(const Services& s, shell::Invoke& call) {
  answer(call, request_accessibility_permission(s.permissions()));
}

void request_screen_recording(const Services& s, shell::Invoke& call) {
  const auto state = request_screen_recording_permission(s.permissions());
  // Any state other than Granted, whatever it is, reaches the page as "not-granted"; both are JSON
  // string literals.
  call.responder.resolve(state == PermissionState::Granted ? "\"granted\"" : "\"not-granted\"");
}

void request_input_monitoring(const Services& s, shell::Invoke& call) {
  // Returns the listen-event result serialised as is, without the Result handling that answer
  // applies.
  call.responder.resolve(compact(s.permissions().request_listen_event_access()));
}

// The cloud link and the companion's pairing, which read and write the keyring.

void connection_snapshot(const Services& s, shell::Invoke& call) {
  call.responder.resolve(compact(s.cloud->snapshot()));
}

void begin_connection(const Services& s, shell::Invoke& call) { answer(call, s.cloud->begin_connection()); }

void disconnect(const Services& s, shell::Invoke& call) { answer(call, s.cloud->disconnect()); }

void reset_pairing(const Services& s, shell::Invoke& call) {
  if (!s.companion) {
    // Without a companion manager there is no pairing to reset, so the call rejects with a JSON
    // string.
    call.responder.reject(json::quoted("no companion"));
    return;
  }
  // The companion receives a shell app view built from the app and the desktop capture manager.
  answer(call, s.companion->reset_pairing(companion::shell_companion_app(s.app, s.capture)));
}

// The desktop engine's lifecycle; the companion learns when a recording starts and ends.

void start_desktop(const Services& s, shell::Invoke& call) {
  auto started = s.capture->start(s.host->handle);
  // The companion hears only of a start that succeeded, and gets the new session's id; a failed
  // start leaves it untouched.
  if (started && s.companion) s.companion->begin_capture(started->session_id);
  answer(call, started);
}

void pause_desktop(const Services& s, shell::Invoke& call) { answer(call, s.capture->pause(s.host->handle)); }

void resume_desktop(const Services& s, shell::Invoke& call) { answer(call, s.capture->resume(s.host->handle)); }

void manual_step(const Services& s, shell::Invoke& call) { answer(call, create_manual_step(*s.capture)); }

void finalize_desktop(const Services& s, shell::Invoke& call) {
  auto finalized = s.capture->finalize(s.host->handle);
  // As with start, the companion is told the recording ended only when finalize succeeds.
  if (finalized && s.companion) s.companion->end_capture();
  answer(call, finalized);
}

using Handler = void (*)(const Services&, shell::Invoke&);

// Where a command answers. A command that never waits runs to completion on the command
// thread that called it (no lane). One that waits for the user runs on the task lane and
// reads its arguments there. One that may wait on the outside or behind an engine lock runs
// on a lane of its own kind, so that a device or a keyring that never answers, or a finalize
// draining a long backlog, cannot hold every command thread (each device tool run has its
// deadline; the lane only keeps the wait off the pool).
using Place = std::optional<Lane>;
// No lane: the handler runs synchronously inside dispatch_command.
constexpr Place kPool = std::nullopt;

// One routing entry: the name the page sends, where it runs, and the handler that answers it.
struct Command {
  std::string_view name;
  Place place;
  Handler handler;
};

// Every command the page may name. The snapshots stay on the pool: they never wait for a
// command on a lane.
constexpr std::array kCommands = std::to_array<Command>({
    {"reveal_capture", kPool, reveal},
    {"capture_support", kPool, support},
    {"open_marqen_url", kPool, open_url},
    {"quit_desktop_app", kPool, quit},
    {"recoverable_sessions", kPool, recoverable},
    {"read_capture_manifest", kPool, read_manifest},
    {"smart_capture_snapshot", kPool, desktop_snapshot},
    {"device_capture_snapshot", kPool, device_snapshot},
    {"companion_snapshot", kPool, companion_snapshot},
    {"discard_recovered_capture", kPool, discard_recovered},
    {"preserve_recovered_capture", kPool, preserve_recovered},
    {"open_accessibility_settings", kPool, accessibility_settings},
    {"prepare_input_monitoring_setup", kPool, input_monitoring_setup},
    {"open_screen_recording_settings", kPool, screen_recording_settings},
    {"open_input_monitoring_settings", kPool, input_monitoring_settings},
    {"request_accessibility_permission", kPool, request_accessibility},
    {"request_screen_recording_permission", kPool, request_screen_recording},
    {"request_input_monitoring_permission", kPool, request_input_monitoring},

    {"capture_with_picker", Lane::Tasks, picker_capture},
    {"select_smart_capture_target", Lane::Tasks, select_desktop},
    {"select_mirrored_device_target", Lane::Tasks, select_mirrored},

    {"device_inventory", Lane::Devices, device_inventory},
    {"select_device_capture_target", Lane::Devices, select_device},
    {"start_device_capture", Lane::Devices, device_command<device_capture::start_device_capture>},
    {"pause_device_capture", Lane::Devices, device_command<device_capture::pause_device_capture>},
    {"resume_device_capture", Lane::Devices, device_command<device_capture::resume_device_capture>},
    {"create_manual_device_step", Lane::Devices, device_command<device_capture::create_manual_device_step>},
    {"finalize_device_capture", Lane::Devices, device_command<device_capture::finalize_device_capture>},

    {"desktop_connection_snapshot", Lane::Keyring, connection_snapshot},
    {"begin_desktop_connection", Lane::Keyring, begin_connection},
    {"disconnect_desktop_connection", Lane::Keyring, disconnect},
    {"reset_companion_pairing", Lane::Keyring, reset_pairing},

    {"upload_capture_to_cloud", Lane::Network, upload_capture},

    // These take the desktop engine's locks and may wait behind a finalize for as long as the
    // worker's backlog takes; the snapshot never waits for them.
    {"start_smart_capture", Lane::Engine, start_desktop},
    {"pause_smart_capture", Lane::Engine, pause_desktop},
    {"resume_smart_capture", Lane::Engine, resume_desktop},
    {"create_manual_step", Lane::Engine, manual_step},
    {"finalize_smart_capture", Lane::Engine, finalize_desktop},
});

// Runs at compile time over every pair; with the 38 entries in the table that is 38 × 37 / 2 = 703
// comparisons.
constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
  }
  return true;
}
// A duplicate name fails the build; left unchecked, emplace in the index would keep the first
// entry and silently ignore the second.
static_assert(names_are_distinct(), "a command name routes to one handler");

const Command* find_command(std::string_view name) {
  // Built once on first use (function-local static initialisation is thread-safe); keys are
  // string_views into kCommands' literals, which live for the whole program.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Command*> by_name;
    for (const Command& command : kCommands) by_name.emplace(command.name, &command);
    return by_name;
  }();
  const auto found = index.find(name);
  // nullptr tells dispatch_command the name is not routed here.
  return found == index.end() ? nullptr : found->second;
}

}  // namespace

// A sorted copy of the table's names; the views point at static literals, so they stay valid after
// the call returns.
std::vector<std::string_view> routed_commands() {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Returns false for a name not in the table or when required state is missing; true means the call
// was accepted and its handler will answer it, now or on a lane.
bool dispatch_command(const shell::App& app, shell::Invoke& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;

  // Each state<T>() lookup yields a shared pointer that may be empty when nothing of that type is
  // registered.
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
    // Returning false here treats the command as unroutable rather than answering it with an
    // error.
    return false;
  }

  // Pool commands answer before dispatch_command returns.
  if (!command->place) {
    command->handler(services, call);
    return true;
  }
  // The lambda copies services, keeping each manager alive until the handler finishes, and copies
  // call; mutable lets the handler take that copy as a non-const reference. dispatch_command
  // returns before the handler runs.
  services.runtime->spawn([services, handler = command->handler, call]() mutable { handler(services, call); },
                          *command->place);
  return true;
}

}  // namespace velotra_desktop_lib
