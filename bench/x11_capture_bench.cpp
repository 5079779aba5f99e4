// A 1920x1080 window captured through the X11 backend (its composite pixmap read over shared
// memory, converted to RGBA) against a plain XGetImage of the same window through the socket;
// then rounds in which the two take turns, the median of the rounds' ratios last. The rounds
// count processor time, this thread's and the X server's (which does half of each capture):
// on a shared machine wall time follows how soon two processes get a processor in turn.
// Then the cost of measuring a picked window (MacCaptureSelection::metadata, which the worker
// asks for each input event it takes) among a handful of other windows.
// The table times the captures on the rounds' clock too (manual time: this thread's and the X
// server's processor time), and both keep freed memory mapped (malloc's thresholds raised), so
// that neither side's 8 MB of pixels comes from fresh pages on some calls and not on others:
// with the defaults, how often a call faulted in fresh pages followed the order of the calls,
// and the table and the rounds came out far apart. The page faults a call takes are shown.
// Run on a display with room for the window, e.g.
//   testing/with-display build/main/bench/bench_x11_capture
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "capture_macos/selection.hpp"
#include "capture_macos/x11_backend.hpp"
#include "google_rounds.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr unsigned kWidth = 1920;
constexpr unsigned kHeight = 1080;
constexpr int kOtherWindows = 8;

// One window, one backend and one filter for both runs.
struct Scene {
  Display* display = nullptr;
  Window window = 0;
  capture_macos::x11::X11Backends backend;
  capture_macos::ContentFilterRef filter;

  Scene() {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) fail("cannot open the X display");
    if (static_cast<unsigned>(DisplayWidth(display, DefaultScreen(display))) < kWidth ||
        static_cast<unsigned>(DisplayHeight(display, DefaultScreen(display))) < kHeight) {
      fail("the screen is smaller than 1920x1080");
    }
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kWidth, kHeight, 0, 0, 0x336699);
    XSelectInput(display, window, ExposureMask);
    XMapRaised(display, window);
    XEvent e;
    do {
      XNextEvent(display, &e);
    } while (e.type != Expose);
    XSync(display, False);

    auto opened = capture_macos::x11::X11Backends::open();
    if (!opened) fail(opened.error().c_str());
    backend = *opened;
    auto made = backend.screen->window_filter(static_cast<std::uint32_t>(window));
    if (!made) fail(made.error().c_str());
    filter = *made;
    for (int i = 0; i < kOtherWindows; ++i) {
      const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 40 * i, 30 * i, 300, 200, 0, 0, 0);
      XMapWindow(display, other);
    }
    XSync(display, False);
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "bench_x11_capture: %s\n", why);
    std::exit(1);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

// The X server's processor time so far, from the kernel's scheduler statistics of the process
// at the other end of the display's socket.
double x_server_cpu_ms() {
  static const std::string path = [] {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(ConnectionNumber(scene().display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
      Scene::fail("cannot tell the X server's process");
    }
    return "/proc/" + std::to_string(peer.pid) + "/schedstat";
  }();
  std::ifstream in(path);
  double ns = 0;
  if (!(in >> ns)) Scene::fail("cannot read the X server's scheduler statistics");
  return ns / 1e6;
}

double cpu_ms_with_x_server() { return bench::now_ms(bench::Clock::Thread) + x_server_cpu_ms(); }

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Google Benchmark's loop over `capture`, on the rounds' clock, with its page faults a call.
template <typename Capture>
void time_captures(benchmark::State& state, Capture capture, const char* failure) {
  long faults = 0;
  for (auto _ : state) {
    const long faults_before = minor_faults();
    const double start = cpu_ms_with_x_server();
    if (!capture()) {
      state.SkipWithError(failure);
      break;
    }
    state.SetIterationTime((cpu_ms_with_x_server() - start) / 1e3);
    faults += minor_faults() - faults_before;
  }
  state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

bool backend_screenshot() {
  auto& s = scene();
  capture_macos::StreamConfiguration config;
  config.width = kWidth;
  config.height = kHeight;
  auto shot =
      s.backend.screen->screenshot(s.filter, config, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  if (!shot || !shot->rgba) return false;
  benchmark::DoNotOptimize(shot->rgba->data());
  return true;
}

bool plain_xgetimage() {
  auto& s = scene();
  XImage* image = XGetImage(s.display, s.window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  benchmark::DoNotOptimize(image->data);
  XDestroyImage(image);
  return true;
}

void BM_BackendScreenshot(benchmark::State& state) {
  time_captures(state, backend_screenshot, "the backend did not capture");
}

void BM_WindowMetadata(benchmark::State& state) {
  auto& s = scene();
  const capture_macos::MacCaptureSelection selection(
      s.backend.backends(), capture_macos::WindowTarget{static_cast<std::uint32_t>(s.window)}, std::nullopt, s.filter,
      kWidth, kHeight, capture_domain::TargetKind::Window);
  for (auto _ : state) {
    auto measured = selection.metadata();
    if (!measured) {
      state.SkipWithError("the window was not measured");
      break;
    }
    benchmark::DoNotOptimize(measured->source_bounds);
  }
}

void BM_PlainXGetImage(benchmark::State& state) { time_captures(state, plain_xgetimage, "XGetImage failed"); }

BENCHMARK(BM_BackendScreenshot)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainXGetImage)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WindowMetadata)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Freed pixels stay mapped for the next call, on both sides.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const int rounds = bench::run_google_benchmarks(argc, argv);
  if (rounds == 0) return 1;
  const auto backend = [] {
    if (!backend_screenshot()) Scene::fail("the backend did not capture");
  };
  const auto plain = [] {
    if (!plain_xgetimage()) Scene::fail("XGetImage failed");
  };
  const auto wall = bench::take_turns(rounds, backend, plain, bench::Clock::Wall, 200);
  const long faults_before = minor_faults();
  const auto cpu = bench::take_turns(rounds, backend, plain, cpu_ms_with_x_server, 200);
  const long faults = minor_faults() - faults_before;
  std::printf(
      "\n%d rounds taking turns (medians): backend %.2f ms, XGetImage %.2f ms of wall time; "
      "%.2f ms and %.2f ms of processor time here and in the X server (the table's time); %ld page faults "
      "in all those calls\n",
      rounds, bench::median(wall.measured), bench::median(wall.baseline), bench::median(cpu.measured),
      bench::median(cpu.baseline), faults);
  bench::print_ratio("backend screenshot CPU time", "plain XGetImage CPU time (with the X server's)", cpu);
  return 0;
}
