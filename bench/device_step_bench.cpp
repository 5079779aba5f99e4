// One manual device step as the device manager commits it, on a 1080x2400 screen-like PNG as
// adb delivers it (RGBA, libpng's defaults): decode, placement on the 486x1080 session canvas,
// durable PNG write, SHA-256 read back from disk and both journal appends, into a directory on
// disk. Beside it the decode alone against libpng's decode of the same file. The summary
// prints each target as PASS or MISS. Run: build/hG/bench/bench_device_step
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_devices/canvas.hpp"
#include "capture_devices/screenshot.hpp"
#include "device_capture/files.hpp"
#include "median_reporter.hpp"
#include "png_corpus.hpp"
#include "test_tools/temp_dir.hpp"

namespace {

namespace cd = capture_devices;
namespace dc = velotra_desktop_lib::device_capture;
namespace sc = velotra_desktop_lib::smart_capture;

constexpr std::uint32_t kPhoneWidth = 1080;
constexpr std::uint32_t kPhoneHeight = 2400;
constexpr std::uint32_t kCanvasWidth = 486;
constexpr std::uint32_t kCanvasHeight = 1080;
constexpr double kDecodeSpeedup = 1.5;
constexpr double kStepBudgetMs = 30.0;

// A phone-shaped screen from the desktop screenshots: the left part of the GTK window over
// that of the app's page, then the window's top again, so text, controls and flat panels
// alternate as on a phone's screen.
std::vector<std::uint8_t> phone_screen() {
  const platform::RgbaImage ui = bench::fixture("ui.png");
  const platform::RgbaImage page = bench::fixture("page.png");
  std::vector<std::uint8_t> rgba(std::size_t{kPhoneWidth} * kPhoneHeight * 4);
  const std::size_t row_bytes = std::size_t{kPhoneWidth} * 4;
  for (std::uint32_t y = 0; y < kPhoneHeight; ++y) {
    const platform::RgbaImage& from = (y / ui.height) % 2 == 0 ? ui : page;
    const std::size_t source_row = y % from.height;
    std::memcpy(&rgba[y * row_bytes], &from.rgba[source_row * from.width * 4], row_bytes);
  }
  return rgba;
}

std::string encode_libpng(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

const std::string& phone_png() {
  static const std::string png = [] {
    std::string encoded = encode_libpng(phone_screen(), kPhoneWidth, kPhoneHeight);
    if (encoded.empty()) {
      std::fprintf(stderr, "cannot encode the phone screen\n");
      std::exit(1);
    }
    return encoded;
  }();
  return png;
}

void BM_decode_ours(benchmark::State& state) {
  const std::string& png = phone_png();
  for (auto _ : state) {
    auto frame = cd::decode_png(png);
    if (!frame || frame->width != kPhoneWidth) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
}

void BM_decode_libpng(benchmark::State& state) {
  const std::string& png = phone_png();
  std::vector<std::uint8_t> rgba;
  for (auto _ : state) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
      state.SkipWithError("libpng refused the file");
      break;
    }
    image.format = PNG_FORMAT_RGBA;
    // A fresh buffer each time, as decode_png returns one.
    rgba = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) state.SkipWithError("libpng decode failed");
    benchmark::DoNotOptimize(rgba.data());
  }
}

void BM_device_step(benchmark::State& state) {
  const std::string& png = phone_png();
  const test_tools::TempDir scratch{"velotra-bench"};
  std::filesystem::create_directories(scratch.path() / "assets");
  platform::LinuxFileSystem fs;
  const auto journal = scratch.path() / "journal.jsonl";
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto frame = cd::decode_png(png);
    if (!frame) {
      state.SkipWithError("decode failed");
      break;
    }
    auto placed = cd::normalize_frame(*frame, kCanvasWidth, kCanvasHeight);
    if (!placed) {
      state.SkipWithError("placement failed");
      break;
    }
    capture_protocol::NativeAsset asset;
    asset.id = capture_protocol::native_asset_id(n);
    asset.file_name = asset.id + ".png";
    asset.file_path = "assets/" + asset.file_name;
    const auto file = scratch.path() / asset.file_path;
    if (!dc::atomic_png_write(fs, file, kCanvasWidth, kCanvasHeight, placed->rgba)) {
      state.SkipWithError("write failed");
      break;
    }
    auto digest = dc::sha256_file(fs, file);
    if (!digest) {
      state.SkipWithError("read-back failed");
      break;
    }
    asset.sha256 = std::move(*digest);
    asset.width = kCanvasWidth;
    asset.height = kCanvasHeight;
    asset.capture.transform = {placed->canvas_width, placed->canvas_height, placed->scale, placed->offset_x,
                               placed->offset_y};
    capture_protocol::NativeStep step;
    step.id = capture_protocol::native_step_id(n);
    step.step_type = capture_protocol::NativeStepType::Manual;
    step.before_asset_id = asset.id;
    if (!dc::append_journal(fs, journal, sc::AssetCommitted{asset, 0}) ||
        !dc::append_journal(fs, journal, sc::StepCommitted{step})) {
      state.SkipWithError("journal failed");
      break;
    }
    ++n;
  }
}

BENCHMARK(BM_decode_libpng)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_decode_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_device_step)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("phone screen: %u x %u, %zu bytes of PNG\n", kPhoneWidth, kPhoneHeight, phone_png().size());
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* libpng = reporter.find("BM_decode_libpng/repeats:9/real_time");
  const auto* ours = reporter.find("BM_decode_ours/repeats:9/real_time");
  const auto* step = reporter.find("BM_device_step/repeats:9/real_time");
  std::printf("\nmedians (wall time)\n");
  if (libpng != nullptr && ours != nullptr) {
    const double speedup = libpng->real_ms / ours->real_ms;
    std::printf("decode: ours %.2f ms, libpng %.2f ms, %.2fx (target >= %.1fx) %s\n", ours->real_ms, libpng->real_ms,
                speedup, kDecodeSpeedup, verdict(speedup >= kDecodeSpeedup));
  }
  if (step != nullptr) {
    std::printf("whole step: %.2f ms (target < %.0f ms) %s\n", step->real_ms, kStepBudgetMs,
                verdict(step->real_ms < kStepBudgetMs));
  }
  benchmark::Shutdown();
  return 0;
}
