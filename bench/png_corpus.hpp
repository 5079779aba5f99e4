// The images the PNG and commit benchmarks encode: the synthetic screen frame and three real
// 1920x1080 screenshots of an Xvfb desktop kept in bench/fixtures (see make-fixtures there):
// a GTK window with text and controls, the app's own page, a photo-like picture in a viewer.
// And the encoder the engine used before, libspng at level 2 with the SUB filter, kept here
// only to compare with.
#pragma once

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/png.hpp"
#include "screen_frame.hpp"

#ifndef VELOTRA_BENCH_FIXTURES
#error "VELOTRA_BENCH_FIXTURES names the folder of the benchmark fixtures"
#endif

namespace bench {

struct CorpusImage {
  std::string name;
  platform::RgbaImage image;
};

inline platform::RgbaImage fixture(const std::string& file) {
  const std::string path = std::string(VELOTRA_BENCH_FIXTURES) + "/" + file;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = platform::decode_png(bytes);
  if (!image) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.empty() ? "cannot read" : image.error().c_str());
    std::exit(1);
  }
  return std::move(*image);
}

inline const std::vector<CorpusImage>& corpus() {
  static const std::vector<CorpusImage> images = [] {
    std::vector<CorpusImage> out;
    out.push_back({"synthetic", platform::RgbaImage{kWidth, kHeight, screen_frame().rgba()}});
    for (const char* name : {"ui", "page", "photo"}) out.push_back({name, fixture(std::string(name) + ".png")});
    return out;
  }();
  return images;
}

// The engine's encoder before our own: libspng, level 2, every row filtered SUB.
inline std::string encode_spng_before(const platform::RgbaImage& image) {
  std::string out;
  out.reserve(image.rgba.size() / 4);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{image.width, image.height, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  spng_set_png_stream(
      ctx,
      [](spng_ctx*, void* user, void* bytes, std::size_t length) {
        static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), length);
        return 0;
      },
      &out);
  spng_set_ihdr(ctx, &ihdr);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 2);
  spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  const int rc = spng_encode_image(ctx, image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  if (rc != 0) out.clear();
  return out;
}

}  // namespace bench
