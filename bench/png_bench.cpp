// bench_png [--rounds=N] [benchmark flags]: PNG encoding of the corpus (bench/png_corpus.hpp):
// ours, libpng at its defaults (the yardstick), the encoder the engine had before (libspng,
// level 2, SUB) and ours with its buffers made anew on every call, each run reporting the file
// size as "bytes"; decoding of our files. Then ours, libpng and the one before side by side,
// taking turns N (5) times, the fastest of each in CPU time of the encoding thread (steadier
// than wall time on a shared machine): the table, the targets as PASS / MISS lines (at least
// 4x faster than libpng at no more than 1.1x its size, 6x where the size allows; reported,
// never failed on), what the encoder keeps per thread and the process's peak memory.
// Skip the first part with --benchmark_filter=none. Run: build/main/bench/bench_png
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/png.hpp"
#include "png_corpus.hpp"
#include "ratio.hpp"

namespace {

using bench::CorpusImage;

template <typename Encode>
void run_encode(benchmark::State& state, const CorpusImage& c, Encode encode) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string png = encode(c.image);
    if (png.empty()) state.SkipWithError("encode failed");
    bytes = png.size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

std::string ours(const platform::RgbaImage& image) {
  auto png = platform::encode_png(image.rgba, image.width, image.height);
  return png ? std::move(*png) : std::string();
}

std::string ours_fresh(const platform::RgbaImage& image) {
  platform::release_png_encoder();
  return ours(image);
}

std::string libpng(const platform::RgbaImage& image) {
  return bench::encode_libpng_default(image.rgba, image.width, image.height);
}

void register_all() {
  for (const CorpusImage& c : bench::corpus()) {
    const auto add = [&c](const char* encoder, std::string (*encode)(const platform::RgbaImage&)) {
      benchmark::RegisterBenchmark(("encode/" + c.name + "/" + encoder).c_str(), [&c, encode](benchmark::State& state) {
        run_encode(state, c, encode);
      })->Unit(benchmark::kMillisecond);
    };
    add("ours", ours);
    add("libpng_default", libpng);
    add("libspng_before", bench::encode_spng_before);
    add("ours_fresh_buffers", ours_fresh);
    benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), [&c](benchmark::State& state) {
      const std::string png = ours(c.image);
      for (auto _ : state) {
        auto image = platform::decode_png(png);
        if (!image || image->rgba != c.image.rgba) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image);
      }
    })->Unit(benchmark::kMillisecond);
  }
}

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  }
  return 0;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Best {
  double ms = 1e300;
  std::size_t bytes = 0;
};

// The run's CPU ms.
double time_once(Best& best, std::string (*encode)(const platform::RgbaImage&), const platform::RgbaImage& image) {
  const double start = cpu_ms();
  const std::string png = encode(image);
  const double ms = cpu_ms() - start;
  best.ms = std::min(best.ms, ms);
  best.bytes = png.size();
  return ms;
}

// Ours, libpng and the encoder before take turns, so that a busy moment of the machine
// falls on all of them; the fastest round of each counts.
void side_by_side(int rounds, double kept_mib) {
  std::printf("\nside by side, %d rounds, fastest of each (CPU ms of this thread)\n", rounds);
  std::printf("%-10s %18s %18s %18s %8s %7s\n", "image", "ours ms / bytes", "libpng ms / bytes", "before ms / bytes",
              "faster", "size");
  std::vector<std::string> verdicts;
  std::vector<double> speedups;  // libpng's time over ours, one a round of each image
  for (const CorpusImage& c : bench::corpus()) {
    Best o;
    Best l;
    Best b;
    for (int round = 0; round < rounds; ++round) {
      const double ours_ms = time_once(o, ours, c.image);
      const double libpng_ms = time_once(l, libpng, c.image);
      time_once(b, bench::encode_spng_before, c.image);
      speedups.push_back(libpng_ms / ours_ms);
    }
    const double speed = l.ms / o.ms;
    const double size = static_cast<double>(o.bytes) / static_cast<double>(l.bytes);
    std::printf("%-10s %7.1f / %8zu %7.1f / %8zu %7.1f / %8zu %7.2fx %6.3fx\n", c.name.c_str(), o.ms, o.bytes, l.ms,
                l.bytes, b.ms, b.bytes, speed, size);
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s %s: %.2fx faster than libpng's defaults (at least 4x%s) at %.3fx its size "
                  "(at most 1.1x)",
                  speed >= 4 && size <= 1.1 ? "PASS" : "MISS", c.name.c_str(), speed,
                  speed >= 6 ? ", 6x reached" : ", 6x where the size allows", size);
    verdicts.emplace_back(line);
  }
  std::printf("\n");
  for (const auto& v : verdicts) std::printf("%s\n", v.c_str());
  double pixels = 0;
  for (const CorpusImage& c : bench::corpus()) pixels += static_cast<double>(c.image.rgba.size());
  std::printf(
      "\nthe encoder keeps %.1f MiB for its thread after the corpus; peak memory of this process %.1f MiB "
      "(VmHWM; the corpus's pixels alone are %.1f MiB)\n",
      kept_mib, status_mib("VmHWM:"), pixels / (1024.0 * 1024.0));
  const std::string over = "rounds over " + std::to_string(bench::corpus().size()) + " images";
  bench::print_ratio("libpng encode time", "our encode time", bench::median(speedups), speedups.size(), over.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds_flag(argc, argv, 5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // What the thread keeps: resident memory with its workspace grown by the corpus, and
  // after letting go of it.
  platform::release_png_encoder();
  for (const CorpusImage& c : bench::corpus()) (void)ours(c.image);
  const double with_workspace = status_mib("VmRSS:");
  platform::release_png_encoder();
  const double kept = with_workspace - status_mib("VmRSS:");

  register_all();
  benchmark::RunSpecifiedBenchmarks();
  side_by_side(rounds, kept);
  benchmark::Shutdown();
  return 0;
}
