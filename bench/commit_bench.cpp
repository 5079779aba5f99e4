// One step's screenshot as the engine commits it: mask, PNG encode, durable write, SHA-256
// and both journal appends, on each image of the PNG corpus (bench/png_corpus.hpp), with our
// encoder ("ours", the engine's) and the libspng encoder the engine had before ("before",
// kept here only to compare); then the frame signature of an 8 MB frame. At the end, the
// whole step before and after per image. Run: build/h4/bench/bench_commit
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "capture_macos/fake_backend.hpp"
#include "capture_macos/selection.hpp"
#include "median_reporter.hpp"
#include "platform/digest.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"
#include "png_corpus.hpp"
#include "smart_capture/asset_commit.hpp"
#include "smart_capture/files.hpp"
#include "test_tools/temp_dir.hpp"

namespace {

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;

using Encoder = std::string (*)(const cm::MacCapturedFrame&);

std::string encode_ours(const cm::MacCapturedFrame& f) {
  auto png = platform::encode_png(f.pixels, f.width, f.height);
  return png ? std::move(*png) : std::string();
}

std::string encode_before(const cm::MacCapturedFrame& f) {
  return bench::encode_spng_before(platform::RgbaImage{f.width, f.height, f.pixels});
}

void commit_step_screenshot(benchmark::State& state, const bench::CorpusImage& c, Encoder encode) {
  const auto& pixels = c.image.rgba;
  const std::uint32_t width = c.image.width;
  const std::uint32_t height = c.image.height;
  const cm::fake::FakeBackends fakes;
  const cm::Rect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
  cm::MacCaptureSelection selection(fakes.backends(), cm::WindowTarget{1}, 42, cm::fake::window_filter(1, frame), width,
                                    height, capture_domain::TargetKind::Window);
  std::vector<cm::SemanticTarget> remembered(3);
  for (std::size_t i = 0; i < remembered.size(); ++i) {
    remembered[i].bounds = cm::Rect{400.0 + 200.0 * static_cast<double>(i), 300, 180, 28};
    remembered[i].sensitive = true;
  }
  const test_tools::TempDir scratch{"velotra-bench"};
  std::filesystem::create_directories(scratch.path() / "assets");
  platform::LinuxFileSystem fs;
  const auto journal = scratch.path() / "journal.jsonl";
  std::uint64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    cm::MacCapturedFrame captured;
    captured.pixels = pixels;
    captured.width = width;
    captured.height = height;
    captured.metadata.transform = {width, height, 1, 0, 0};
    captured.metadata.source_bounds = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    captured.metadata.source_pixel_size = {width, height};
    const std::uint64_t masked = selection.mask_sensitive_targets(captured, remembered);
    const std::string png = encode(captured);
    bytes = png.size();
    const auto path = scratch.path() / "assets" / (capture_protocol::native_asset_id(n) + ".png");
    if (png.empty() || !platform::atomic_write(fs, path, png)) state.SkipWithError("write failed");
    auto digest = platform::sha256_file(fs, path);
    capture_protocol::NativeAsset asset;
    asset.id = capture_protocol::native_asset_id(n);
    asset.sha256 = digest ? *digest : "";
    capture_protocol::NativeStep step;
    step.id = capture_protocol::native_step_id(n);
    if (!sc::append_journal(fs, journal, sc::AssetCommitted{asset, masked}) ||
        !sc::append_journal(fs, journal, sc::StepCommitted{step})) {
      state.SkipWithError("journal failed");
    }
    ++n;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_frame_signature_8mb(benchmark::State& state) {
  std::vector<std::uint8_t> frame(8u << 20);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131u);
  for (auto _ : state) benchmark::DoNotOptimize(sc::frame_signature(frame));
}
BENCHMARK(BM_frame_signature_8mb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const bench::CorpusImage& c : bench::corpus()) {
    for (const auto& [name, encode] :
         {std::pair{"before", Encoder{encode_before}}, std::pair{"ours", Encoder{encode_ours}}}) {
      const auto run = [&c, encode = encode](benchmark::State& state) { commit_step_screenshot(state, c, encode); };
      benchmark::RegisterBenchmark(("commit_step_screenshot/" + c.name + "/" + name).c_str(), run)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nwhole step (wall time)  before ms / bytes      ours ms / bytes   before/ours\n");
  for (const bench::CorpusImage& c : bench::corpus()) {
    const auto* before = reporter.find("commit_step_screenshot/" + c.name + "/before/real_time");
    const auto* ours = reporter.find("commit_step_screenshot/" + c.name + "/ours/real_time");
    if (before == nullptr || ours == nullptr) continue;
    std::printf("%-20s %8.1f / %8.0f %8.1f / %8.0f %8.2fx\n", c.name.c_str(), before->real_ms, before->bytes,
                ours->real_ms, ours->bytes, before->real_ms / ours->real_ms);
  }
  benchmark::Shutdown();
  return 0;
}
