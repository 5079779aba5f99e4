#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capture_devices/tools.hpp"
#include "capture_macos/backend.hpp"
#include "cloud/config.hpp"
#include "companion/manager.hpp"
#include "device_capture/manager.hpp"
#include "platform/opener.hpp"
#include "platform/secrets.hpp"
#include "shell/shell.hpp"
#include "smart_capture/host.hpp"

namespace velotra_desktop_lib {

// ---- Start-up ----------------------------------------------------------------------------

// What start-up takes from outside; tests give a fake shell and capture backend.
struct RunOptions {
  std::vector<std::string> args;  // the process arguments after the program name
  std::shared_ptr<shell::Backend> shell_backend;
  capture_macos::Backends capture_backends;
  // When set, opens the capture backends in their place, on a thread beside the rest of the
  // assembly; it ends before the window shell starts.
  std::function<capture_macos::Backends()> open_capture_backends;
  // Where every deep link goes; the cloud link when empty.
  std::function<void(const shell::App&, const std::string& url)> accept_deep_link;
  // The web editor service and the keychain; the build settings and the Secret Service
  // when empty (test programs give a loopback service and a keychain of their own).
  std::optional<cloud::CloudConfig> cloud_config;
  std::shared_ptr<platform::SecretStore> secrets;
  // Files and links handed to the desktop; the freedesktop opener when empty.
  std::shared_ptr<platform::Opener> opener;
  // Milliseconds since the epoch for the one-shot captures; the system clock when empty.
  std::function<base::Result<std::uint64_t, std::string>()> wall_clock;
  // The companion listener's port and waits; the shipped values when empty.
  std::optional<companion::ServerOptions> companion_server;
  // Where the device tools are and how long they may take; the process's own when empty.
  std::shared_ptr<capture_devices::DeviceEnvironment> device_environment;
};

// The shell's own backend and the capture backend of this machine.
RunOptions default_run_options(std::vector<std::string> args);

// Assembles the app and runs its loop; answers the exit code (101 when start-up fails).
int run_with(RunOptions options);

// The process entry's one call: run_with(default_run_options(args)), then exit with its code.
[[noreturn]] void run(std::vector<std::string> args);

// The application context: configuration, page assets, script hashes.
base::Result<shell::Context, std::string> build_context();

// The engine's view of the application and what the commands outside the engines use,
// held as application state.
struct EngineHost {
  smart_capture::AppHandle handle;
  std::shared_ptr<platform::Opener> opener;
  std::string service_origin;  // the web editor's scheme and host, no trailing slash
  std::function<base::Result<std::uint64_t, std::string>()> wall_clock;
  // The device engine's files and page events are the desktop engine's; its status goes to
  // the menu bar apart from the desktop's.
  device_capture::DeviceHost device;
};

// The capture layer's backends for this machine: X11 when it can serve, else the null ones.
capture_macos::Backends select_capture_backends();

// ---- Setup, run and window events, deep links ---------------------------------------------

struct DeepLinkIntake {
  std::function<void(const shell::App&, const std::string& url)> accept;
};

shell::Result<void> setup_app(shell::App& app);
void handle_run_event(const shell::App& app, shell::RunEvent& event);
void handle_window_event(const shell::Window& window, shell::WindowEvent& event);
void handle_deep_link_urls(const shell::App& app, const std::string& payload_json);

}  // namespace velotra_desktop_lib
