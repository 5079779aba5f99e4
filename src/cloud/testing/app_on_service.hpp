#pragma once

#include <future>
#include <memory>

#include "capture_macos/fake_backend.hpp"
#include "cloud/config.hpp"
#include "lib/run.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/memory_secret_store.hpp"
#include "shell/fake_backend.hpp"
#include "testing/web_editor_service.hpp"

namespace velotra_desktop_lib::testing {

// The whole app on the fake shell and the scripted capture backend, its cloud link pointed
// at the test web editor service, its keychain in memory. `start` runs it; the end stops it.
struct AppOnService {
  AppOnService() = default;
  AppOnService(const AppOnService&) = delete;
  AppOnService& operator=(const AppOnService&) = delete;
  ~AppOnService() { stop(); }

  // A fixture whose members the app uses (its data directory) stops it in its own destructor,
  // before they go.
  void stop() {
    if (!exit_code.valid()) return;
    shell_backend->terminate();
    exit_code.wait();
    exit_code = {};
  }

  void start(const web_editor_service::Service& service) {
    RunOptions options;
    options.shell_backend = shell_backend;
    options.capture_backends = capture.backends();
    options.opener = opener;
    options.secrets = secrets;
    // No companion listener: its events are not these tests' and its port is fixed.
    options.companion_server = companion::ServerOptions{.listen = false};
    options.cloud_config = cloud::CloudConfig{service.https_origin(), "vlt_p_", service.ca_file(), false};
    // Each begin_connection of a test launches on its own.
    options.cloud_config->browser_launch_window = std::chrono::milliseconds(0);
    exit_code = std::async(std::launch::async, [options] { return run_with(options); });
    shell_backend->wait_ready();
  }

  std::shared_ptr<shell::fake::FakeBackend> shell_backend = std::make_shared<shell::fake::FakeBackend>();
  capture_macos::fake::FakeBackends capture;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<platform::fake::MemorySecretStore> secrets = std::make_shared<platform::fake::MemorySecretStore>();
  std::future<int> exit_code;
};

}  // namespace velotra_desktop_lib::testing
