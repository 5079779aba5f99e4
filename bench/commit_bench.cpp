// One step's screenshot as the engine commits it: mask, PNG encode, durable write, SHA-256
// and both journal appends, on a 1920x1080 screen-like frame; the frame signature of an
// 8 MB frame; and libpng at its defaults on the same frame as the encoder's yardstick.
// Run: build/main/bench/bench_commit
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "capture_macos/fake_backend.hpp"
#include "capture_macos/selection.hpp"
#include "platform/digest.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"
#include "screen_frame.hpp"
#include "smart_capture/asset_commit.hpp"
#include "smart_capture/files.hpp"

namespace {

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/velotra-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "assets");
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

void BM_commit_step_screenshot(benchmark::State& state) {
  const auto& pixels = bench::screen_frame().rgba();
  auto backend = std::make_shared<cm::fake::FakeBackend>();
  const cm::Rect frame{0, 0, bench::kWidth, bench::kHeight};
  cm::MacCaptureSelection selection(backend, cm::WindowTarget{1}, 42, cm::fake::window_filter(1, frame),
                                    bench::kWidth, bench::kHeight, capture_domain::TargetKind::Window);
  std::vector<cm::SemanticTarget> remembered(3);
  for (std::size_t i = 0; i < remembered.size(); ++i) {
    remembered[i].bounds = cm::Rect{400.0 + 200.0 * static_cast<double>(i), 300, 180, 28};
    remembered[i].sensitive = true;
  }
  Scratch scratch;
  platform::LinuxFileSystem fs;
  const auto journal = scratch.dir / "journal.jsonl";
  std::uint64_t n = 0;
  for (auto _ : state) {
    cm::MacCapturedFrame captured;
    captured.pixels = pixels;
    captured.width = bench::kWidth;
    captured.height = bench::kHeight;
    captured.metadata.transform = {bench::kWidth, bench::kHeight, 1, 0, 0};
    captured.metadata.source_bounds = {0, 0, bench::kWidth, bench::kHeight};
    captured.metadata.source_pixel_size = {bench::kWidth, bench::kHeight};
    const std::uint64_t masked = selection.mask_sensitive_targets(captured, remembered);
    auto png = platform::encode_png(captured.pixels, captured.width, captured.height);
    const auto path = scratch.dir / "assets" / (capture_protocol::native_asset_id(n) + ".png");
    if (!png || !platform::atomic_write(fs, path, *png)) state.SkipWithError("write failed");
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
}
BENCHMARK(BM_commit_step_screenshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_encode_ours(benchmark::State& state) {
  const auto& pixels = bench::screen_frame().rgba();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = platform::encode_png(pixels, bench::kWidth, bench::kHeight);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_encode_ours)->Unit(benchmark::kMillisecond);

void BM_encode_libpng_default(benchmark::State& state) {
  const auto& pixels = bench::screen_frame().rgba();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = bench::encode_libpng_default(pixels);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_encode_libpng_default)->Unit(benchmark::kMillisecond);

void BM_frame_signature_8mb(benchmark::State& state) {
  std::vector<std::uint8_t> frame(8u << 20);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131u);
  for (auto _ : state) benchmark::DoNotOptimize(sc::frame_signature(frame));
}
BENCHMARK(BM_frame_signature_8mb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
