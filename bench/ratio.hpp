// What every benchmark ends on: the ratio it exists to show, on its last line and in one form
// ("ratio: <what>/<baseline> = 1.07 (median of 9 rounds)"), so that runs compare at a glance.
// The ratio comes from rounds in which the measured path and its baseline take turns, one
// ratio a round; a change of the machine's load then falls on both sides of a round alike, and
// the median of the rounds' ratios holds where separate medians of each side drift apart.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The value at `p` (0 the least, 1 the most) of `values`, the nearest one; 0 when there are none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A duration in milliseconds, fractions kept.
template <typename Rep, typename Period>
double ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

enum class Clock {
  Wall,    // what includes waiting: disk, other processes, the X server
  Thread,  // CPU time of the calling thread: steadier for pure computation on a shared machine
};

inline double now_ms(Clock clock) {
  if (clock == Clock::Wall) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A clock of the caller's own (a callable that gives milliseconds) or one of the above.
template <typename C>
double read_clock(const C& clock) {
  if constexpr (std::is_same_v<C, Clock>) {
    return now_ms(clock);
  } else {
    return clock();
  }
}

// The median time of one run of `run`, run at least `min_runs` times and until `at_least_ms`
// of wall time have passed: one run that the machine held up moves a mean, not the median.
template <typename Run, typename C>
double ms_per_run(Run&& run, const C& clock, double at_least_ms, int min_runs = 5) {
  std::vector<double> times;
  const double wall_start = now_ms(Clock::Wall);
  do {
    const double start = read_clock(clock);
    run();
    times.push_back(read_clock(clock) - start);
  } while (static_cast<int>(times.size()) < min_runs || now_ms(Clock::Wall) - wall_start < at_least_ms);
  return median(std::move(times));
}

struct Rounds {
  std::vector<double> measured;  // ms, one a round
  std::vector<double> baseline;
  std::vector<double> ratios;  // measured / baseline of each round
  [[nodiscard]] double ratio() const { return median(ratios); }
};

// `rounds` rounds of both, the order turning every round; each side's time in a round is the
// median of its runs (see ms_per_run).
template <typename Measured, typename Baseline, typename C>
Rounds take_turns(int rounds, Measured&& measured, Baseline&& baseline, const C& clock, double at_least_ms) {
  Rounds out;
  for (int r = 0; r < rounds; ++r) {
    double m = 0;
    double b = 0;
    if (r % 2 == 0) {
      m = ms_per_run(measured, clock, at_least_ms);
      b = ms_per_run(baseline, clock, at_least_ms);
    } else {
      b = ms_per_run(baseline, clock, at_least_ms);
      m = ms_per_run(measured, clock, at_least_ms);
    }
    out.measured.push_back(m);
    out.baseline.push_back(b);
    out.ratios.push_back(m / b);
  }
  return out;
}

// Takes "--rounds=N" out of the arguments (before Google Benchmark reads them), or the default.
inline int take_rounds_flag(int& argc, char** argv, int fallback = 9) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      const int rounds = std::max(1, static_cast<int>(std::strtol(argv[i] + 9, nullptr, 10)));
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return rounds;
    }
  }
  return fallback;
}

// "ratio: what/baseline = R (median of N rounds)".
inline void print_ratio(const std::string& what, const std::string& baseline, double ratio, std::size_t samples,
                        const char* of = "rounds") {
  std::printf("ratio: %s/%s = %.3f (median of %zu %s)\n", what.c_str(), baseline.c_str(), ratio, samples, of);
  std::fflush(stdout);
}

inline void print_ratio(const std::string& what, const std::string& baseline, const Rounds& rounds) {
  print_ratio(what, baseline, rounds.ratio(), rounds.ratios.size());
}

}  // namespace bench
