#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture_macos/fake_backend.hpp"
#include "lib/run.hpp"
#include "lib/testing/recording_opener.hpp"
#include "shell/fake_backend.hpp"

namespace velotra_desktop_lib::testing {

// The journal socket every lifecycle line of this test process goes to. Made before the
// first line is written, which fixes where telemetry sends.
class Journal {
 public:
  static Journal& get() {
    static Journal journal;
    return journal;
  }
  // The MESSAGE values received since the last call.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      std::string entry(buffer, static_cast<std::size_t>(n));
      const auto start = entry.find("MESSAGE=");
      if (start == std::string::npos) continue;
      out.push_back(entry.substr(start + 8, entry.find('\n', start) - start - 8));
    }
    return out;
  }

 private:
  Journal() {
    // A directory of its own, not a pid: runs in PID namespaces of their own (with-display) share
    // /tmp and often the same small pid, and one run's lines reached the other's journal.
    char dir[] = "/tmp/velotra-journal-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir_ + "/socket";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    setenv("VELOTRA_JOURNAL_SOCKET", path_.c_str(), 1);
  }
  ~Journal() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// What the page is answered for arguments `command` cannot read at `key` for `reason`: the
// refusal's text, a JSON string.
inline std::string invalid_args(const std::string& command, const std::string& key, const std::string& reason) {
  return nlohmann::json("invalid args `" + key + "` for command `" + command + "`: " + reason).dump();
}

// The whole app on the fake shell and the scripted capture backend. The app handle is
// taken from the first deep link, the launch URL that every fixture starts with.
struct AppFixture {
  static constexpr const char* kLaunchUrl = "velotra://launch";

  explicit AppFixture(std::function<void(shell::fake::FakeBackend&)> before = {},
                      companion::ServerOptions companion_server = {.listen = false},
                      std::shared_ptr<capture_devices::DeviceEnvironment> devices = {}) {
    Journal::get().drain();
    shell_backend->launch_urls = {kLaunchUrl};
    if (before) before(*shell_backend);
    RunOptions options;
    options.shell_backend = shell_backend;
    options.capture_backends = capture.backends();
    options.opener = opener;
    options.companion_server = companion_server;
    options.device_environment = std::move(devices);
    options.wall_clock = [this]() -> base::Result<std::uint64_t, std::string> {
      std::lock_guard lock(mutex);
      return wall_ms;
    };
    options.accept_deep_link = [this](const shell::App& app, const std::string& url) {
      std::lock_guard lock(mutex);
      if (!app_handle) app_handle.emplace(app);
      for (auto& line : Journal::get().drain()) lines.push_back(line);
      accepted.push_back({url, std::find(lines.begin(), lines.end(), "desktop_app_ready") != lines.end()});
    };
    exit_code = std::async(std::launch::async, [options] { return run_with(options); }).share();
    ready_or_exited();
  }
  ~AppFixture() {
    if (!exited()) shell_backend->terminate();
    exit_code.wait();
  }

  void ready_or_exited() {
    auto ready = std::async(std::launch::async, [this] { shell_backend->wait_ready(); });
    while (ready.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !exited()) {
    }
  }
  bool exited() { return exit_code.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
  int wait_exit() { return exit_code.get(); }

  shell::App app() {
    std::lock_guard lock(mutex);
    return *app_handle;
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex);
    for (auto& line : Journal::get().drain()) lines.push_back(line);
    return lines;
  }

  struct Accepted {
    std::string url;
    bool after_ready;
  };

  std::shared_ptr<shell::fake::FakeBackend> shell_backend = std::make_shared<shell::fake::FakeBackend>();
  capture_macos::fake::FakeBackends capture;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::uint64_t wall_ms = 1765800000123;
  std::mutex mutex;
  std::optional<shell::App> app_handle;
  std::vector<std::string> lines;
  std::vector<Accepted> accepted;
  std::shared_future<int> exit_code;
};

}  // namespace velotra_desktop_lib::testing
