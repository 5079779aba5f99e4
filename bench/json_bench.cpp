// Our writer against nlohmann's ordered dump of the same manifest, and our strict reader
// against nlohmann's DOM parse of the same journal text; then rounds in which ours and
// nlohmann's take turns, each pair's ratio the median of the rounds' (CPU time of this
// thread), the reader's last. Run: build/main/bench/bench_json [--rounds=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "capture_protocol/manifest.hpp"
#include "google_rounds.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace cp = capture_protocol;

namespace {

// Builds n assets and n steps, step i pointing from asset i to the id of asset i+1; sequence
// counts from 1 while the step index counts from 0, so i=0 gives sequence 1, index 0 and a trigger
// first value of 1250.
cp::NativeCaptureManifestV1 make_manifest(std::size_t n) {
  cp::NativeCaptureManifestV1 m;
  m.session_id = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  m.project_id = "project-" + m.session_id;
  m.title = "Velotra Desktop Capture";
  m.created_at = "2026-12-15T12:00:00.000Z";
  m.source.variant = cp::NativeSource::Desktop{};
  m.canvas = {1728, 1080, 30};
  for (std::size_t i = 0; i < n; ++i) {
    cp::NativeAsset a;
    a.id = cp::native_asset_id(i);
    a.sequence = i + 1;
    a.file_name = a.id + ".png";
    a.file_path = "assets/" + a.file_name;
    a.mime_type = "image/png";
    a.width = 1728;
    a.height = 1080;
    a.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    a.captured_at = "2026-12-15T12:00:00.123Z";
    a.capture = {capture_domain::TargetKind::Window, {100.5, 80.25, 1440, 900}, {2880, 1800}, 2.0,
                 {1728, 1080, 0.6, 0, 0.125},        std::uint16_t{0}};
    m.assets.push_back(a);
    cp::NativeStep s;
    s.id = cp::native_step_id(i);
    s.index = static_cast<std::uint32_t>(i);
    s.before_asset_id = a.id;
    s.after_asset_id = cp::native_asset_id(i + 1);
    s.trigger = {1250 + i,
                 864.5,
                 540.25,
                 0.500289,
                 0.500231,
                 "저장 버튼",
                 "#save",
                 "저장",
                 "AXButton",
                 cp::NativeRect{800, 520, 128.5, 40},
                 "https://example.test/form"};
    m.steps.push_back(s);
  }
  return m;
}

// Writes the manifest with our writer and parses it into ordered_json, so the DOM keeps our key
// order and dump(2) emits fields in the same sequence; only the dump is then timed.
nlohmann::ordered_json to_dom(const cp::NativeCaptureManifestV1& m) {
  // The same data as a DOM, built outside the timed loop.
  std::string text;
  json::Writer w(text);
  write_json(w, m);
  return nlohmann::ordered_json::parse(text);
}

// Indented output, the counterpart of nlohmann's dump(2) in the comparison; a fresh string each
// call, so growth of the buffer is part of the measured time.
std::string write_ours(const cp::NativeCaptureManifestV1& m) {
  std::string out;
  json::Writer w(out, json::Style::Indented);
  write_json(w, m);
  return out;
}

void BM_ManifestWrite_Ours(benchmark::State& state) {
  const auto m = make_manifest(1000);
  for (auto _ : state) {
    std::string out = write_ours(m);
    // Keeps the compiler from dropping the write whose result is otherwise unused.
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ManifestWrite_Ours)->Unit(benchmark::kMillisecond);

void BM_ManifestWrite_NlohmannOrderedDump(benchmark::State& state) {
  // The DOM is built once before the loop; each iteration times only the dump.
  const auto dom = to_dom(make_manifest(1000));
  for (auto _ : state) {
    std::string out = dom.dump(2);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ManifestWrite_NlohmannOrderedDump)->Unit(benchmark::kMillisecond);

// Two lines per asset of a manifest of n/2 assets: 10000 gives 5000 assets and 10000 lines, while
// an odd n gives one fewer line than asked.
std::vector<std::string> journal_lines(std::size_t n) {
  const auto m = make_manifest(n / 2);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < m.assets.size(); ++i) {
    lines.push_back(R"({"type":"asset-committed","asset":)" + json::to_compact(m.assets[i]) + "}");
    lines.push_back(R"({"type":"step-committed","step":)" + json::to_compact(m.steps[i]) + "}");
  }
  return lines;
}

// Order matters: the callback in read_strict picks its field by position in this array, 0 for
// "type", 1 for "asset", 2 for "step".
constexpr std::array<std::string_view, 3> kLineKeys = {"type", "asset", "step"};
// Keys outside kLineKeys are skipped rather than refused.
constexpr json::RecordSpec kLineSpec{"struct Line", kLineKeys, 0b110, json::UnknownKeys::Skip, false};

// How many lines were read whole.
std::size_t read_strict(const std::vector<std::string>& lines) {
  std::size_t read = 0;
  for (const auto& line : lines) {
    auto doc = json::parse(line);
    std::string type;
    std::optional<cp::NativeAsset> asset;
    std::optional<cp::NativeStep> step;
    // read_record hands each known key's value with its index; the asset and step go through the
    // same readers the capture protocol uses, so this times full typed decoding, not just parsing.
    auto r = json::read_record(doc->root(), kLineSpec, [&](std::size_t i, const json::Value& v) {
      if (i == 0) return json::read_into(v, type);
      if (i == 1) return json::read_with(v, asset, cp::read_native_asset);
      return json::read_with(v, step, cp::read_native_step);
    });
    // A line counts only when every field it held was read without error.
    read += r.has_value() ? 1 : 0;
  }
  return read;
}

std::size_t read_dom(const std::vector<std::string>& lines) {
  std::size_t read = 0;
  for (const auto& line : lines) {
    // Parses into a plain, unordered DOM and converts no fields, so this side does less work than
    // read_strict.
    auto dom = nlohmann::json::parse(line);
    read += dom.is_object() ? 1 : 0;
  }
  return read;
}

void BM_JournalRead_Strict(benchmark::State& state) {
  const auto lines = journal_lines(10000);
  for (auto _ : state) {
    // Every line is produced by our own writer, so a refusal marks the run as failed instead of
    // timing a partial read.
    if (read_strict(lines) != lines.size()) state.SkipWithError("a line was refused");
  }
}
BENCHMARK(BM_JournalRead_Strict)->Unit(benchmark::kMillisecond);

void BM_JournalRead_NlohmannDom(benchmark::State& state) {
  const auto lines = journal_lines(10000);
  for (auto _ : state) benchmark::DoNotOptimize(read_dom(lines));
}
BENCHMARK(BM_JournalRead_NlohmannDom)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::run_google_benchmarks(argc, argv);
  // Zero means Google Benchmark saw an argument it does not know, already reported.
  if (rounds == 0) return 1;

  const auto manifest = make_manifest(1000);
  const auto dom = to_dom(manifest);
  const auto lines = journal_lines(10000);
  // Ours is the measured side and nlohmann the baseline, so a ratio below 1 means ours took less
  // CPU time; each side runs at least 200 ms of wall time per round.
  const auto write = bench::take_turns(
      rounds, [&] { benchmark::DoNotOptimize(write_ours(manifest).size()); },
      [&] { benchmark::DoNotOptimize(dom.dump(2).size()); }, bench::Clock::Thread, 200);
  const auto read = bench::take_turns(
      rounds, [&] { benchmark::DoNotOptimize(read_strict(lines)); }, [&] { benchmark::DoNotOptimize(read_dom(lines)); },
      bench::Clock::Thread, 200);
  std::printf("\n%d rounds taking turns (CPU ms of this thread, medians)\n", rounds);
  std::printf("manifest write: ours %.2f ms, nlohmann ordered dump %.2f ms\n", bench::median(write.measured),
              bench::median(write.baseline));
  std::printf("journal read: ours, strict %.2f ms, nlohmann DOM %.2f ms\n", bench::median(read.measured),
              bench::median(read.baseline));
  // Each line prints the median of the rounds' own ratios, not the ratio of the two medians
  // printed above.
  bench::print_ratio("our manifest write time", "nlohmann ordered dump time", write);
  bench::print_ratio("our strict journal read time", "nlohmann DOM parse time", read);
  return 0;
}
