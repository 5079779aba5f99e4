// bench_startup APP [RUNS]: time from exec to "desktop_app_ready" and the peak resident memory
// of the app's processes (the app and the WebKit processes it starts), median of RUNS (5).
// Run it on a display with a session bus, e.g. under with-display.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

pid_t parent_of(pid_t pid) { return static_cast<pid_t>(status_kib(pid, "PPid:")); }

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 0) continue;
    for (pid_t p = parent_of(pid), hops = 0; p > 1 && hops < 8; p = parent_of(p), ++hops) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  closedir(dir);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<double> ready_ms, main_mib, all_mib;
  for (int run = 0; run < runs; ++run) {
    const std::string path = "/tmp/velotra-bench-" + std::to_string(getpid()) + ".socket";
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setenv("VELOTRA_JOURNAL_SOCKET", path.c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    const pid_t app = fork();
    if (app == 0) {
      execl(argv[1], argv[1], static_cast<char*>(nullptr));
      _exit(127);
    }
    bool ready = false;
    char buffer[4096];
    for (int i = 0; i < 10 && !ready; ++i) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      ready = std::string(buffer, static_cast<std::size_t>(n)).find("MESSAGE=desktop_app_ready\n") != std::string::npos;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ready) {
      std::fprintf(stderr, "run %d: no desktop_app_ready\n", run);
      kill(app, SIGKILL);
      return 1;
    }
    // Lets the page finish loading before the memory is read.
    sleep(2);
    const double main_peak = static_cast<double>(status_kib(app, "VmHWM:")) / 1024.0;
    double total = main_peak;
    for (const pid_t child : descendants(app)) total += static_cast<double>(status_kib(child, "VmHWM:")) / 1024.0;
    kill(app, SIGTERM);
    int status = 0;
    waitpid(app, &status, 0);
    close(fd);
    unlink(path.c_str());
    std::printf("run %d: ready %.0f ms, main RSS peak %.1f MiB, all processes %.1f MiB\n", run, ms, main_peak, total);
    ready_ms.push_back(ms);
    main_mib.push_back(main_peak);
    all_mib.push_back(total);
  }
  std::printf("median of %d: ready %.0f ms (target < 1500), main RSS peak %.1f MiB (target < 120), all %.1f MiB\n",
              runs, median(ready_ms), median(main_mib), median(all_mib));
}
