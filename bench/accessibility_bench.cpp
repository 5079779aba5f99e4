// A step's accessibility work on GTK 3's widget factory, on its busiest page (the third): what
// the worker and the step's commit ask of the tree for one click, through the X11 backend
// against the real application. One step is the element under the click (read by the worker,
// and again by the commit), the focused element (what a key step reads) and the walk of the
// application for its sensitive areas (the mask of the step's frame). Each step clicks another
// of the page's controls; only the lookups run, nothing is pressed. Measured: the wall time and
// the D-Bus calls of each step; apart, the first one after the selection's own lookups, and
// cold first steps, each on a client of its own that has learned nothing and with no lookups
// before it; and the X round trips of a step and of one input as the worker takes it (the
// element under the click and the recording's check that the click is on its window). The
// budget of a step is
// 100 ms and 60 calls. Run on a display with an accessibility bus, e.g.
//   testing/with-display build/main/bench/bench_accessibility
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "google_rounds.hpp"
#include "programs.hpp"
#include "round_trips.hpp"
#include "services.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using capture_macos::Point;
using capture_macos::Rect;
using capture_macos::x11::Atspi;
using capture_macos::x11::AtspiRef;

constexpr double kBudgetMs = 100;
constexpr double kBudgetCalls = 60;
constexpr double kFirstStepBudgetMs = 300;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_accessibility: %s\n", why.c_str());
  std::exit(1);
}

capture_macos::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// An application that must start for the measurement to mean anything.
pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = bench::spawn(args);
  if (pid < 0) fail("cannot start " + args[0]);
  return pid;
}

using bench::run;

Point centre_of(const Rect& r) { return Point{r.x + r.width / 2, r.y + r.height / 2}; }

struct Scene {
  pid_t factory = -1;
  std::shared_ptr<Atspi> atspi = std::make_shared<Atspi>();
  // The scene is found with a client of its own, so that the measured one starts knowing nothing.
  std::shared_ptr<Atspi> finder = std::make_shared<Atspi>();
  std::size_t showing = 0;
  std::shared_ptr<capture_macos::x11::X11ScreenCapture> screen;
  capture_macos::Backends backends;
  std::optional<capture_macos::MacCaptureSelection> selection;
  std::vector<Point> points;  // the controls clicked in turn, their centres
  std::size_t next = 0;

  std::shared_ptr<capture_macos::x11::CaptureDisplay> display;

  Scene() {
    auto opened = capture_macos::x11::CaptureDisplay::open("");
    if (!opened) fail(opened.error());
    display = *opened;
    screen = capture_macos::x11::make_screen_capture(display);
    backends.screen = screen;
    backends.accessibility = capture_macos::x11::make_accessibility(display, atspi);
    backends.permissions = capture_macos::x11::make_permissions(display, atspi);
    if (!backends.permissions->accessibility_trusted(in(5s))) fail("accessibility is off");

    factory = spawn({"gtk3-widget-factory"});
    const auto root = wait_for_tree();
    show_third_page(root);
    points = controls(root);
    if (points.empty()) fail("no controls showing on the third page");

    auto content = display->shareable_content(in(5s));
    if (!content) fail(content.error());
    std::optional<capture_macos::WindowInfo> window;
    for (const auto& w : content->windows) {
      if (w.owner_pid == factory &&
          (!window || w.frame.width * w.frame.height > window->frame.width * window->frame.height)) {
        window = w;
      }
    }
    if (!window) fail("the widget factory has no window");
    auto filter = screen->window_filter(window->window_id);
    if (!filter) fail(filter.error());
    selection.emplace(backends, capture_macos::WindowTarget{window->window_id}, factory, *filter,
                      static_cast<std::uint32_t>(window->frame.width), static_cast<std::uint32_t>(window->frame.height),
                      capture_domain::TargetKind::Window);
  }

  ~Scene() {
    if (factory > 0) {
      ::kill(factory, SIGTERM);
      ::waitpid(factory, nullptr, 0);
    }
  }

  AtspiRef wait_for_tree() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& app : finder->applications(in(2s)).value_or(std::vector<AtspiRef>{})) {
        if (finder->pid(app.bus, in(2s)) != factory) continue;
        const auto windows = finder->windows(app, in(2s)).value_or(std::vector<AtspiRef>{});
        if (!windows.empty()) {
          return app;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    fail("the widget factory did not show its accessibility tree");
  }

  // Every element of the application's windows that shows, as the toolkit finds them.
  template <typename Visit>
  void each_showing(const AtspiRef& root, Visit&& visit) {
    for (const auto& w : finder->windows(root, in(2s)).value_or(std::vector<AtspiRef>{})) {
      for (const auto& node : finder->showing_below(w, 8192, in(5s)).value_or(std::vector<AtspiRef>{})) {
        if (!visit(node)) return;
      }
    }
  }

  void show_third_page(const AtspiRef& root) {
    std::optional<Rect> tab;
    each_showing(root, [&](const AtspiRef& node) {
      if (finder->text(node, "Name", in(2s)) == "Page 3") tab = finder->extents(node, in(2s));
      return !tab;
    });
    if (!tab) fail("no \"Page 3\" switch in the widget factory");
    const Point c = centre_of(*tab);
    if (!run({"xdotool", "mousemove", "--sync", std::to_string(static_cast<int>(c.x)),
              std::to_string(static_cast<int>(c.y)), "click", "1"})) {
      fail("xdotool cannot click");
    }
    // The page shows once the factory has built and mapped it: until what shows stops growing.
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::size_t last = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(500ms);
      std::size_t now = 0;
      each_showing(root, [&](const AtspiRef&) { return ++now > 0; });
      if (now > 50 && now == last) break;
      last = now;
    }
    showing = last;
  }

  // The centres of the buttons, entries and other controls the page shows.
  std::vector<Point> controls(const AtspiRef& root) {
    std::vector<Point> out;
    each_showing(root, [&](const AtspiRef& node) {
      const auto role = finder->role(node, in(2s));
      const std::string name = capture_macos::x11::ax_role_name(role.value_or(0));
      if (name == "AXButton" || name == "AXTextField" || name == "AXCheckBox" || name == "AXRadioButton" ||
          name == "AXSlider" || name == "AXCell" || name == "AXComboBox") {
        if (auto e = finder->extents(node, in(2s)); e && e->width > 2 && e->height > 2) out.push_back(centre_of(*e));
      }
      return out.size() < 40;
    });
    return out;
  }

  // What the selection asks before the recording starts: the focused element and the
  // sensitive areas of the first screenshot.
  void warm() {
    benchmark::DoNotOptimize(capture_macos::focused_semantic_target(backends));
    benchmark::DoNotOptimize(selection->sensitive_targets());
  }

  // One step; answers its D-Bus calls.
  std::uint64_t step() { return step_with(*atspi, backends, *selection); }

  // The first step of a client that knows nothing yet, with no selection's lookups before it:
  // what a step costs when the tree is learned inside it.
  std::uint64_t cold_step() {
    auto fresh = std::make_shared<Atspi>();
    capture_macos::Backends b = backends;
    b.accessibility = capture_macos::x11::make_accessibility(display, fresh);
    b.permissions = capture_macos::x11::make_permissions(display, fresh);
    const capture_macos::MacCaptureSelection s(b, selection->target(), factory, selection->content_filter(),
                                               selection->canvas_width(), selection->canvas_height(),
                                               capture_domain::TargetKind::Window);
    return step_with(*fresh, b, s);
  }

  std::uint64_t step_with(Atspi& client, const capture_macos::Backends& b,
                          const capture_macos::MacCaptureSelection& s) {
    const Point p = points[next++ % points.size()];
    const auto before = client.calls();
    const auto trips_before = capture_macos::x11::round_trips::total();
    for (int reads = 0; reads < 2; ++reads) {
      benchmark::DoNotOptimize(capture_macos::semantic_target_at(b, p.x, p.y));
    }
    benchmark::DoNotOptimize(capture_macos::focused_semantic_target(b));
    benchmark::DoNotOptimize(s.sensitive_targets());
    step_round_trips.push_back(static_cast<double>(capture_macos::x11::round_trips::total() - trips_before));
    return client.calls() - before;
  }

  // One input as the worker takes it: the element under it, and whether it is on the recording.
  std::uint64_t input_round_trips() {
    const Point p = points[next++ % points.size()];
    const auto before = capture_macos::x11::round_trips::total();
    benchmark::DoNotOptimize(capture_macos::semantic_target_at(backends, p.x, p.y));
    benchmark::DoNotOptimize(selection->contains_global_point(p.x, p.y));
    return capture_macos::x11::round_trips::total() - before;
  }

  std::vector<double> step_round_trips;
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_Step(benchmark::State& state) {
  auto& s = scene();
  s.step();  // the first one learns the tree
  double calls = 0;
  for (auto _ : state) calls += static_cast<double>(s.step());
  state.counters["dbus_calls"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Step)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The selection reads the focused element and masks the first screenshot before the
  // recording starts, which teaches a fresh client the tree; the first step comes after it.
  scene();
  // Cold first steps, each on a client of its own that has learned nothing.
  constexpr int kColdSteps = 5;
  std::vector<double> cold_ms;
  std::vector<double> cold_calls;
  for (int i = 0; i < kColdSteps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    cold_calls.push_back(static_cast<double>(scene().cold_step()));
    cold_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const auto warm_start = std::chrono::steady_clock::now();
  const auto warm_before = scene().atspi->calls();
  scene().warm();
  const double warm_calls = static_cast<double>(scene().atspi->calls() - warm_before);
  const double warm_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - warm_start).count();
  const auto start = std::chrono::steady_clock::now();
  const double first_calls = static_cast<double>(scene().step());
  const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  const int rounds = bench::run_google_benchmarks(argc, argv);
  if (rounds == 0) return 1;
  std::vector<double> ms;
  std::vector<double> calls;
  for (int i = 0; i < rounds * 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    calls.push_back(static_cast<double>(scene().step()));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf(
      "\n%zu showing elements on the third page; %zu steps over %zu of its controls (medians): %.1f ms and %.0f D-Bus "
      "calls a step, slowest %.1f ms "
      "and most %.0f calls; the first step %.1f ms and %.0f calls\n",
      scene().showing, ms.size(), scene().points.size(), bench::median(ms), bench::median(calls),
      *std::max_element(ms.begin(), ms.end()), *std::max_element(calls.begin(), calls.end()), first_ms, first_calls);
  std::vector<double> input_trips;
  for (int i = 0; i < 20; ++i) input_trips.push_back(static_cast<double>(scene().input_round_trips()));
  std::printf("X round trips (medians): %.0f a step, %.0f an input (its lookup and its recording's check), most %.0f\n",
              bench::median(scene().step_round_trips), bench::median(input_trips),
              *std::max_element(input_trips.begin(), input_trips.end()));
  std::printf("the selection's own lookups before it: %.1f ms and %.0f D-Bus calls\n", warm_ms, warm_calls);
  std::printf(
      "a cold first step (a client of its own, no lookups before it; median of %d): %.1f ms and %.0f D-Bus calls, "
      "slowest %.1f ms\n",
      kColdSteps, bench::median(cold_ms), bench::median(cold_calls), *std::max_element(cold_ms.begin(), cold_ms.end()));
  bench::print_ratio("first step wall time", "300 ms budget", first_ms / kFirstStepBudgetMs, 1, "steps");
  std::vector<double> cold_ratios;
  for (const double m : cold_ms) cold_ratios.push_back(m / kFirstStepBudgetMs);
  bench::print_ratio("cold first step wall time", "300 ms budget", bench::median(cold_ratios), cold_ratios.size(),
                     "steps");
  std::vector<double> call_ratios;
  std::vector<double> time_ratios;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    call_ratios.push_back(calls[i] / kBudgetCalls);
    time_ratios.push_back(ms[i] / kBudgetMs);
  }
  bench::print_ratio("step D-Bus calls", "60 call budget", bench::median(call_ratios), call_ratios.size(), "steps");
  bench::print_ratio("step accessibility wall time", "100 ms budget", bench::median(time_ratios), time_ratios.size(),
                     "steps");
  return 0;
}
