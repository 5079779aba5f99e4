// bench_startup APP [RUNS] [MINIMAL]: the app and the least program on the app's shell
// (bench_startup_minimal, beside this binary) started one after the other, RUNS (5) pairs:
// exec to ready ("desktop_app_ready" on $VELOTRA_JOURNAL_SOCKET), exec to the page's first
// command reaching the native side (told by bench_startup_probe.so, preloaded into both), and
// memory once the page has settled: main process RSS, PSS and Private_Dirty, and PSS and
// Private_Dirty per process and summed over the main process and every process under it
// (WebKit's network and web processes), all from /proc/PID/smaps_rollup. Private_Dirty is
// what a process made itself and holds, whatever else runs on the machine; Private_Clean is
// left out, since WebKit's code pages count as private only while no other WebKit process on
// the machine maps them. RSS is never summed: pages shared between the processes would count
// once per process. Each figure's app/minimal ratio is taken within each pair, the median of
// the pairs' ratios reported, then the targets as PASS / MISS lines (reported, never failed
// on) and, last, the summed Private_Dirty ratio. Both programs get the same environment, a
// fresh XDG data, config and cache home and whatever WEBKIT_* and JSC_* settings the caller
// exported.
// Run it on a display with a session bus, e.g. under with-display.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ratio.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr int kWaitSeconds = 120;  // generous: a busy machine starts WebKit slowly

long status_field(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

pid_t parent_of(pid_t pid) { return static_cast<pid_t>(status_field(pid, "PPid:")); }

std::string name_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process under root (WebKit may put a sandbox launcher between).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid <= 0 || pid == root) continue;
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

struct Memory {
  double rss = 0;  // MiB
  double pss = 0;
  double dirty = 0;  // Private_Dirty
};

Memory smaps_rollup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the header line: the address range
    const std::string key = line.substr(0, colon + 1);
    const double mib = static_cast<double>(std::strtol(line.c_str() + colon + 1, nullptr, 10)) / 1024.0;
    if (key == "Rss:") m.rss = mib;
    if (key == "Pss:") m.pss = mib;
    if (key == "Private_Dirty:") m.dirty = mib;
  }
  return m;
}

struct Sample {
  double ready_ms = 0;
  double first_command_ms = 0;
  Memory main;
  double all_pss = 0;
  double all_dirty = 0;
  std::string processes;
};

bool gone(pid_t pid) { return kill(pid, 0) != 0; }

void stop(pid_t main_pid, const std::vector<pid_t>& children) {
  kill(main_pid, SIGTERM);
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = waitpid(main_pid, &status, WNOHANG) == main_pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!reaped) {
    kill(main_pid, SIGKILL);
    waitpid(main_pid, &status, 0);
  }
  // The next start must not meet this one's helpers still running.
  for (const pid_t child : children) {
    for (int i = 0; i < 100 && !gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!gone(child)) kill(child, SIGKILL);
  }
}

std::optional<Sample> start_once(const std::string& program, const std::string& probe, const std::string& socket_path) {
  unlink(socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "cannot listen on %s\n", socket_path.c_str());
    return std::nullopt;
  }
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LD_PRELOAD", probe.c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto ms_since_start = [start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  Sample s;
  bool ready = false;
  bool first = false;
  char buffer[4096];
  while ((!ready || !first) && ms_since_start() < kWaitSeconds * 1000.0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    const std::string_view line(buffer, static_cast<std::size_t>(n));
    if (!ready && line.find("MESSAGE=desktop_app_ready\n") != std::string_view::npos) {
      ready = true;
      s.ready_ms = ms_since_start();
    }
    if (!first && line.find("MESSAGE=bench_first_command\n") != std::string_view::npos) {
      first = true;
      s.first_command_ms = ms_since_start();
    }
  }
  close(fd);
  unlink(socket_path.c_str());
  if (!ready || !first) {
    std::fprintf(stderr, "%s: %s within %d s\n", program.c_str(), !ready ? "not ready" : "no command from the page",
                 kWaitSeconds);
    stop(pid, descendants(pid));
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  const std::vector<pid_t> children = descendants(pid);
  s.main = smaps_rollup(pid);
  s.all_pss = s.main.pss;
  s.all_dirty = s.main.dirty;
  const auto named = [](pid_t p, const Memory& m) {
    char text[96];
    std::snprintf(text, sizeof text, "%s Private_Dirty %.1f PSS %.1f", name_of(p).c_str(), m.dirty, m.pss);
    return std::string(text);
  };
  s.processes = named(pid, s.main);
  for (const pid_t child : children) {
    const Memory m = smaps_rollup(child);
    s.all_pss += m.pss;
    s.all_dirty += m.dirty;
    s.processes += ", " + named(child, m);
  }
  stop(pid, children);
  return s;
}

void print_sample(const char* who, int run, const Sample& s) {
  std::printf(
      "pair %d %-7s ready %5.0f ms, first command %5.0f ms, main RSS %5.1f PSS %5.1f Private_Dirty %5.1f MiB, "
      "all PSS %5.1f Private_Dirty %5.1f MiB [%s]\n",
      run, who, s.ready_ms, s.first_command_ms, s.main.rss, s.main.pss, s.main.dirty, s.all_pss, s.all_dirty,
      s.processes.c_str());
}

struct Row {
  const char* name;
  double (*field)(const Sample&);
};

struct Compared {
  double app = 0;  // medians of each side, for reading
  double minimal = 0;
  double ratio = 0;  // the median of the pairs' app/minimal
};

Compared compare(const std::vector<Sample>& app, const std::vector<Sample>& minimal, const Row& row) {
  std::vector<double> a;
  std::vector<double> m;
  std::vector<double> ratios;
  for (std::size_t i = 0; i < app.size() && i < minimal.size(); ++i) {
    a.push_back(row.field(app[i]));
    m.push_back(row.field(minimal[i]));
    ratios.push_back(a.back() / m.back());
  }
  return {bench::median(a), bench::median(m), bench::median(ratios)};
}

void target(const char* what, const Compared& c, double factor, const char* unit) {
  const bool met = c.ratio <= factor;
  std::printf("%s %s: app/minimal %.2f of pairs (at most %.1fx); medians app %.1f %s, minimal %.1f %s\n",
              met ? "PASS" : "MISS", what, c.ratio, factor, c.app, unit, c.minimal, unit);
}

// A program just built (or installed) has its pages dirty in the page cache until they are
// written back, minutes later: mapped by one process they count as its Private_Dirty, which
// would charge the app for its binary's size. Written back first, they are clean.
void write_back(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fdatasync(fd);
  close(fd);
}

std::string beside_self(const char* name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_startup APP [RUNS] [MINIMAL]\n");
    return 2;
  }
  const std::string app = argv[1];
  const int runs = argc > 2 ? std::max(1, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 5;
  const std::string minimal = argc > 3 ? argv[3] : beside_self("bench_startup_minimal");
  const std::string probe = beside_self("bench_startup_probe.so");
  for (const std::string& needed : {app, minimal, probe}) {
    if (access(needed.c_str(), R_OK) != 0) {
      std::fprintf(stderr, "bench_startup: %s: %s\n", needed.c_str(), std::strerror(errno));
      return 2;
    }
    write_back(needed);
  }

  std::string home_template = (fs::temp_directory_path() / "velotra-startup-XXXXXX").string();
  const char* home = mkdtemp(home_template.data());
  if (home == nullptr) return 1;
  for (const char* dir : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const fs::path p = fs::path(home) / dir;
    fs::create_directories(p);
    setenv(dir, p.c_str(), 1);
  }
  const std::string socket_path = std::string(home) + "/journal.socket";
  setenv("VELOTRA_JOURNAL_SOCKET", socket_path.c_str(), 1);

  const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  const char* jit = std::getenv("JSC_useJIT");
  std::printf("bench_startup: %d pairs of runs; WEBKIT_DISABLE_DMABUF_RENDERER=%s; JSC_useJIT=%s\n", runs,
              dmabuf != nullptr ? dmabuf : "(unset: both turn the DMA-BUF renderer off, as the app's shell does)",
              jit != nullptr ? jit : "(unset: both run the page's script uncompiled, as the app's shell does)");
  std::vector<Sample> app_samples;
  std::vector<Sample> minimal_samples;
  int status = 0;
  for (int run = 0; run < runs && status == 0; ++run) {
    // The two of a pair one right after the other, which goes first turning from pair to pair.
    std::optional<Sample> a;
    std::optional<Sample> m;
    if (run % 2 == 0) {
      a = start_once(app, probe, socket_path);
      if (a) m = start_once(minimal, probe, socket_path);
    } else {
      m = start_once(minimal, probe, socket_path);
      if (m) a = start_once(app, probe, socket_path);
    }
    if (!a || !m) {
      status = 1;
      break;
    }
    print_sample("app", run, *a);
    print_sample("minimal", run, *m);
    app_samples.push_back(*a);
    minimal_samples.push_back(*m);
  }
  fs::remove_all(home);
  if (status != 0) return status;

  const Row rows[] = {
      {"exec -> ready (ms)", [](const Sample& s) { return s.ready_ms; }},
      {"exec -> first command (ms)", [](const Sample& s) { return s.first_command_ms; }},
      {"main RSS (MiB)", [](const Sample& s) { return s.main.rss; }},
      {"main PSS (MiB)", [](const Sample& s) { return s.main.pss; }},
      {"main Private_Dirty (MiB)", [](const Sample& s) { return s.main.dirty; }},
      {"all processes PSS (MiB)", [](const Sample& s) { return s.all_pss; }},
      {"all Private_Dirty (MiB)", [](const Sample& s) { return s.all_dirty; }},
  };
  std::printf("\n%d pairs                     app median   minimal median   app/minimal (median of pairs)\n", runs);
  std::vector<Compared> compared;
  for (const Row& row : rows) {
    compared.push_back(compare(app_samples, minimal_samples, row));
    std::printf("%-28s %9.1f %9.1f %9.2f\n", row.name, compared.back().app, compared.back().minimal,
                compared.back().ratio);
  }
  std::printf("\n");
  target("all processes Private_Dirty", compared[6], 1.3, "MiB");
  target("main Private_Dirty", compared[4], 1.2, "MiB");
  target("exec -> ready", compared[0], 1.1, "ms");
  target("exec -> first command", compared[1], 1.1, "ms");
  bench::print_ratio("app all processes Private_Dirty", "minimal", compared[6].ratio, app_samples.size(), "pairs");
  return 0;
}
