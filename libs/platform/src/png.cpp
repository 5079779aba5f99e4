#include "platform/png.hpp"

#include <spng.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace {

// From bench_png on a 1920x1080 screen-like frame: about 5x faster than libpng's defaults for
// a file under 1.2x its size. Trying every filter on every row costs far more than it saves.
constexpr int kCompressionLevel = 2;
constexpr int kFilters = SPNG_FILTER_CHOICE_SUB;
// Caps what a file's ancillary chunks may make the decoder allocate.
constexpr std::size_t kMaxChunkBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxChunkCache = 16 * 1024 * 1024;
// Every PNG ends with this chunk: IEND has no data, so its CRC is fixed too.
constexpr std::string_view kIend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
// The largest dimension a PNG may state.
constexpr std::uint32_t kPngMaxDimension = 0x7FFFFFFF;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

base::Unexpected<std::string> spng_error(const char* what, int code) {
  return base::fail(fmt::format("{}: {}", what, spng_strerror(code)));
}

// Collects the encoder's output; spng calls it with each piece.
int append_output(spng_ctx* /*ctx*/, void* user, void* bytes, std::size_t length) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(bytes), length);
  return 0;
}

}  // namespace

Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height) {
  if (width == 0 || height == 0 || width > kPngMaxDimension || height > kPngMaxDimension) {
    return base::fail(fmt::format("png encode: invalid image size {}x{}", width, height));
  }
  const std::uint64_t expected = std::uint64_t{width} * height * 4;
  if (rgba.size() != expected) {
    return base::fail(fmt::format("png encode: {} bytes of pixels for a {}x{} RGBA image", rgba.size(),
                                  width, height));
  }
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::fail(std::string("png encode: out of memory"));
  std::string out;
  out.reserve(rgba.size() / 4);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_png_stream(ctx.get(), append_output, &out);
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kCompressionLevel);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, kFilters);
  if (rc == 0) rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return spng_error("png encode", rc);
  return out;
}

Result<RgbaImage> decode_png(std::string_view png, const PngLimits& limits) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return base::fail(std::string("png decode: out of memory"));
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  if (rc == 0) {
    rc = spng_set_image_limits(ctx.get(), std::min(limits.max_width, kPngMaxDimension),
                               std::min(limits.max_height, kPngMaxDimension));
  }
  if (rc == 0) rc = spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCache);
  if (rc != 0) return spng_error("png decode", rc);

  spng_ihdr ihdr{};
  if (rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
      return base::fail(fmt::format("png decode: image larger than {}x{}", limits.max_width, limits.max_height));
    }
    return spng_error("png decode", rc);
  }
  std::size_t size = 0;
  if (rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) return spng_error("png decode", rc);
  if (size > limits.max_rgba_bytes) {
    return base::fail(fmt::format("png decode: {}x{} image needs {} bytes, more than {}", ihdr.width,
                                  ihdr.height, size, limits.max_rgba_bytes));
  }
  RgbaImage image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  if (rc = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); rc != 0) {
    return spng_error("png decode", rc);
  }
  // Reads on to IEND, so a file cut after its pixel data is refused too; the decoder does not
  // insist on IEND's CRC, so the end is checked here.
  if (rc = spng_decode_chunks(ctx.get()); rc != 0) return spng_error("png decode", rc);
  if (!png.ends_with(kIend)) return base::fail(std::string("png decode: the file does not end with IEND"));
  return image;
}

}  // namespace platform
