// The console's report, keeping each benchmark's median run (its only run without
// repetitions) for a summary printed after all of them.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Measured {
  double cpu_ms = 0;
  double real_ms = 0;
  double bytes = 0;  // the "bytes" counter, when the benchmark sets one
};

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.str();
      if (!aggregate && medians_.count(name) != 0) continue;
      const auto bytes = run.counters.find("bytes");
      const Measured m{run.GetAdjustedCPUTime(), run.GetAdjustedRealTime(),
                       bytes != run.counters.end() ? bytes->second.value : 0};
      (aggregate ? medians_ : runs_)[name] = m;
    }
  }

  [[nodiscard]] const Measured* find(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return &it->second;
    if (auto it = runs_.find(name); it != runs_.end()) return &it->second;
    return nullptr;
  }

 private:
  std::map<std::string, Measured> medians_;
  std::map<std::string, Measured> runs_;
};

}  // namespace bench
