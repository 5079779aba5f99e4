// PNG encoding of one 1920x1080 screen-like frame (flat panels, text, a photo region): our
// encoder against libspng at other settings (libpng at its defaults is bench_commit's
// yardstick). Each run reports the file size as "bytes". Run: build/main/bench/bench_png
#include <benchmark/benchmark.h>
#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/png.hpp"
#include "screen_frame.hpp"

namespace {

using namespace bench;

void BM_encode_png(benchmark::State& state) {
  const auto& pixels = screen_frame().rgba();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = platform::encode_png(pixels, kWidth, kHeight);
    if (!png) state.SkipWithError(png.error().c_str());
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_encode_png)->Unit(benchmark::kMillisecond);

// libspng at other levels and filter choices (SPNG_FILTER_CHOICE bits: 8 none, 16 sub, 32 up,
// 248 all): the per-row filter heuristic costs more than it saves on screen content.
void BM_spng(benchmark::State& state) {
  const auto& pixels = screen_frame().rgba();
  const int level = static_cast<int>(state.range(0));
  const int filters = static_cast<int>(state.range(1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_ihdr ihdr{kWidth, kHeight, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
    spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
    spng_set_ihdr(ctx, &ihdr);
    if (spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
      state.SkipWithError("spng encode failed");
    }
    int error = 0;
    void* out = spng_get_png_buffer(ctx, &bytes, &error);
    std::free(out);
    spng_ctx_free(ctx);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
constexpr int kAll = SPNG_FILTER_CHOICE_ALL;
constexpr int kNone = SPNG_FILTER_CHOICE_NONE;
constexpr int kUp = SPNG_FILTER_CHOICE_UP;
constexpr int kSub = SPNG_FILTER_CHOICE_SUB;
BENCHMARK(BM_spng)
    ->ArgsProduct({{1, 2, 3, 6}, {kSub}})
    ->Args({2, kUp})
    ->Args({2, kNone | kSub | kUp})
    ->Args({2, kAll})
    ->Unit(benchmark::kMillisecond);


void BM_decode_png(benchmark::State& state) {
  const auto png = platform::encode_png(screen_frame().rgba(), kWidth, kHeight);
  for (auto _ : state) {
    auto image = platform::decode_png(*png);
    if (!image) state.SkipWithError(image.error().c_str());
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_decode_png)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
