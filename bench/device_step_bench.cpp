// One manual device step as the device manager commits it, on a 1080x2400 screen-like PNG as
// adb delivers it (RGBA, libpng's defaults): decode, placement on the 486x1080 session canvas,
// durable PNG write, SHA-256 read back from disk and both journal appends, into a directory on
// disk. Beside it the decode alone against libpng's decode of the same file. After the
// benchmarks, rounds in which each measured path and libpng's decode take turns: the decode's
// speed against libpng's and the whole step against one libpng decode, each the median of
// the rounds' ratios (a step's processor time in units of a decode's on the same machine at the
// same moment), the targets as PASS or MISS, the step's ratio last.
// Run: build/main/bench/bench_device_step [--rounds=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_devices/canvas.hpp"
#include "capture_devices/screenshot.hpp"
#include "device_capture/files.hpp"
#include "png_corpus.hpp"
#include "ratio.hpp"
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

bool decode_ours(const std::string& png) {
  auto frame = cd::decode_png(png);
  benchmark::DoNotOptimize(frame);
  return frame && frame->width == kPhoneWidth;
}

bool decode_libpng(const std::string& png, std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  // A fresh buffer each time, as decode_png returns one.
  rgba = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image));
  const bool done = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0;
  benchmark::DoNotOptimize(rgba.data());
  return done;
}

// Steps committed one after another into one scratch session directory.
class Steps {
 public:
  Steps() { std::filesystem::create_directories(scratch_.path() / "assets"); }

  // Empty when the step went through, else what failed.
  const char* commit_one(const std::string& png) {
    auto frame = cd::decode_png(png);
    if (!frame) return "decode failed";
    auto placed = cd::normalize_frame(*frame, kCanvasWidth, kCanvasHeight);
    if (!placed) return "placement failed";
    capture_protocol::NativeAsset asset;
    asset.id = capture_protocol::native_asset_id(n_);
    asset.file_name = asset.id + ".png";
    asset.file_path = "assets/" + asset.file_name;
    const auto file = scratch_.path() / asset.file_path;
    if (!dc::atomic_png_write(fs_, png_, file, kCanvasWidth, kCanvasHeight, placed->rgba)) return "write failed";
    auto digest = dc::sha256_file(fs_, file);
    if (!digest) return "read-back failed";
    asset.sha256 = std::move(*digest);
    asset.width = kCanvasWidth;
    asset.height = kCanvasHeight;
    asset.capture.transform = {placed->canvas_width, placed->canvas_height, placed->scale, placed->offset_x,
                               placed->offset_y};
    capture_protocol::NativeStep step;
    step.id = capture_protocol::native_step_id(n_);
    step.step_type = capture_protocol::NativeStepType::Manual;
    step.before_asset_id = asset.id;
    if (!dc::append_journal(fs_, journal_, sc::AssetCommitted{asset, 0}) ||
        !dc::append_journal(fs_, journal_, sc::StepCommitted{step})) {
      return "journal failed";
    }
    ++n_;
    return nullptr;
  }

 private:
  const test_tools::TempDir scratch_{"velotra-bench"};
  platform::LinuxFileSystem fs_;
  platform::PngEncoder png_;  // a session's, kept from step to step
  const std::filesystem::path journal_ = scratch_.path() / "journal.jsonl";
  std::uint64_t n_ = 0;
};

void BM_decode_ours(benchmark::State& state) {
  const std::string& png = phone_png();
  for (auto _ : state) {
    if (!decode_ours(png)) state.SkipWithError("decode failed");
  }
}

void BM_decode_libpng(benchmark::State& state) {
  const std::string& png = phone_png();
  std::vector<std::uint8_t> rgba;
  for (auto _ : state) {
    if (!decode_libpng(png, rgba)) {
      state.SkipWithError("libpng decode failed");
      break;
    }
  }
}

void BM_device_step(benchmark::State& state) {
  const std::string& png = phone_png();
  Steps steps;
  for (auto _ : state) {
    if (const char* failed = steps.commit_one(png)) {
      state.SkipWithError(failed);
      break;
    }
  }
}

BENCHMARK(BM_decode_libpng)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_decode_ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);
BENCHMARK(BM_device_step)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(9);

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

// Thrown up to main, so the scratch directory goes with the stack.
[[noreturn]] void fail(const char* why) { throw std::runtime_error(why); }

}  // namespace

int main(int argc, char** argv) try {
  const int rounds = bench::take_rounds_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string& png = phone_png();
  std::printf("phone screen: %u x %u, %zu bytes of PNG\n", kPhoneWidth, kPhoneHeight, png.size());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::vector<std::uint8_t> rgba;
  const auto libpng = [&] {
    if (!decode_libpng(png, rgba)) fail("libpng decode failed");
  };
  const auto ours = [&] {
    if (!decode_ours(png)) fail("decode failed");
  };
  Steps steps;
  const auto step = [&] {
    if (const char* failed = steps.commit_one(png)) fail(failed);
  };
  // Ratios on this thread's CPU clock, which other processes and the disk do not move. The
  // step writes and syncs a file, so its budget is wall-clock time (about half of it waits on
  // the disk), measured beside libpng's decode timed the same way.
  const bench::Rounds decode = bench::take_turns(rounds, libpng, ours, bench::Clock::Thread, 300);
  const bench::Rounds whole = bench::take_turns(rounds, step, libpng, bench::Clock::Thread, 300);
  const bench::Rounds whole_wall = bench::take_turns(rounds, step, libpng, bench::Clock::Wall, 300);
  const double speedup = decode.ratio();
  const double step_ms = bench::median(whole_wall.measured);
  std::printf("\n%d rounds, taking turns with libpng's decode\n", rounds);
  std::printf("decode: ours %.2f ms, libpng %.2f ms (CPU), %.2fx (target >= %.1fx) %s\n",
              bench::median(decode.baseline), bench::median(decode.measured), speedup, kDecodeSpeedup,
              verdict(speedup >= kDecodeSpeedup));
  std::printf("whole step: %.2f ms (target < %.0f ms) %s; libpng's decode beside it %.2f ms (wall clock)\n", step_ms,
              kStepBudgetMs, verdict(step_ms < kStepBudgetMs), bench::median(whole_wall.baseline));
  std::printf("whole step: %.2f ms of CPU; libpng's decode beside it %.2f ms\n", bench::median(whole.measured),
              bench::median(whole.baseline));
  bench::print_ratio("libpng decode time", "our decode time", decode);
  bench::print_ratio("device step CPU time", "libpng decode CPU time", whole);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_device_step: %s\n", e.what());
  return 1;
}
