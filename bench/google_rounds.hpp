#pragma once

#include <benchmark/benchmark.h>

#include "ratio.hpp"

namespace bench {

// Google Benchmark's own table first, then the caller's rounds taking turns: "--rounds=N" is
// taken out of the arguments before Google Benchmark reads them. 0 on an argument neither knows.
inline int run_google_benchmarks(int& argc, char** argv, int fallback_rounds = 9) {
  const int rounds = take_rounds_flag(argc, argv, fallback_rounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 0;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return rounds;
}

}  // namespace bench
