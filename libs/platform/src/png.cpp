#include "platform/png.hpp"

#include <libdeflate.h>
#include <spng.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace platform {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1A\n", 8);
// Every PNG ends with this chunk: IEND has no data, so its CRC is fixed too.
constexpr std::string_view kIend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
// The largest dimension a PNG may state.
constexpr std::uint32_t kPngMaxDimension = 0x7FFFFFFF;

// ---- encoding: our own container over libdeflate

constexpr std::size_t kBytesPerPixel = 4;
// IDAT pieces stay well under the 2^31 - 1 a chunk may carry.
constexpr std::size_t kMaxIdatBytes = std::size_t{1} << 20;

enum class Filter : std::uint8_t { None = 0, Sub = 1 };

// How the filter and level are chosen (bench_png, on its corpus of three real 1920x1080
// screenshots and the synthetic frame):
// - UP, AVG and PAETH lost to the better of NONE and SUB on every image. Screen content
//   splits between NONE (UI: glyphs and panels repeat exactly, which SUB turns into
//   differences with each glyph's neighbour) and SUB (gradients, photos, noise).
// - The smaller of the two on a sample of rows, compressed at level 1, is the filter; NONE
//   wins near-ties (SUB must save 3% of NONE's size and 0.1% of the sample's: a flat screen
//   is a tie), as it filters for nothing and level 1 runs fastest on its long repeats.
// - How well that sample compresses sets the level: level 1 for nearly flat screens with
//   NONE (its match finder skips long repeats cheapest, but crawls over SUB's zero runs),
//   level 2 for text-dense screens, level 3 for photo-like content, where levels 1-2 came
//   within 1.1x of libpng's size only just and libpng's defaults are slowest.
// Measured side by side with libpng's defaults: the synthetic frame 5.0x faster at 1.07x its
// size, a GTK window of text and controls 3.7x at 0.88x, the app's page 5.6x at 0.79x, a
// photo-like window 9.1x at 1.04x. Most of the time left is libdeflate's hashing of every
// input byte, matched or not: a 1080p frame costs about 9 ms at the least, at any level.
constexpr std::uint32_t kSampleBands = 8;
constexpr std::uint32_t kSampleRowsPerBand = 2;
constexpr int kSampleLevel = 1;
constexpr double kSubMustSave = 0.03;
constexpr double kSubMustSaveOfSample = 0.001;
constexpr double kFlatRatio = 0.03;
constexpr double kPhotoRatio = 0.15;
constexpr int kFlatLevel = 1;
constexpr int kLevel = 2;
constexpr int kPhotoLevel = 3;

// A byte buffer that only grows; its bytes are never cleared (every use overwrites them).
class Buffer {
 public:
  std::uint8_t* reserve(std::size_t size) {
    if (size > capacity_) {
      data_.reset(new (std::nothrow) std::uint8_t[size]);
      capacity_ = data_ ? size : 0;
    }
    return data_.get();
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

// What an encoder keeps between encodes. Made anew, the 8 MB of a 1080p frame's rows are
// mapped and faulted in page by page whenever malloc hands out fresh memory (a thread's
// first encode, or every one while malloc maps large blocks): 3-11 ms more per frame.
struct PngEncoder::Workspace {
  std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, kPhotoLevel + 1> compressors;
  Buffer rows;      // filtered scanlines: the zlib stream's content
  Buffer deflated;  // the zlib stream
  Buffer sample;
  Buffer sample_deflated;

  libdeflate_compressor* compressor(int level) {
    auto& c = compressors[static_cast<std::size_t>(level)];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    return c.get();
  }
};

namespace {

using Workspace = PngEncoder::Workspace;

thread_local PngEncoder thread_encoder;

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

Bytes16 load16(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One scanline: its filter byte, then the filtered row.
void filter_row(Filter filter, const std::uint8_t* row, std::size_t length, std::uint8_t* out) {
  *out++ = static_cast<std::uint8_t>(filter);
  if (filter == Filter::None) {
    std::memcpy(out, row, length);
    return;
  }
  std::size_t i = std::min(length, kBytesPerPixel);
  std::memcpy(out, row, i);
  for (; i + sizeof(Bytes16) <= length; i += sizeof(Bytes16)) {
    const Bytes16 d = load16(row + i) - load16(row + i - kBytesPerPixel);
    std::memcpy(out + i, &d, sizeof d);
  }
  for (; i < length; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - kBytesPerPixel]);
}

struct Choice {
  Filter filter = Filter::None;
  int level = kLevel;
};

// Bands of rows spread over the image (all of it when small), each filtered both ways.
Result<Choice> choose(std::span<const std::uint8_t> rgba, std::size_t stride, std::uint32_t height, Workspace& ws) {
  const std::uint32_t bands = height <= kSampleBands * kSampleRowsPerBand ? 1 : kSampleBands;
  const std::uint32_t rows_per_band = bands == 1 ? height : kSampleRowsPerBand;
  const std::size_t sample_bytes = std::size_t{bands} * rows_per_band * (stride + 1);
  std::uint8_t* sample = ws.sample.reserve(sample_bytes);
  std::uint8_t* deflated = ws.sample_deflated.reserve(sample_bytes);
  libdeflate_compressor* compressor = ws.compressor(kSampleLevel);
  if (sample == nullptr || deflated == nullptr || compressor == nullptr) {
    return base::fail(std::string("png encode: out of memory"));
  }
  std::array<std::size_t, 2> cost{};
  for (const Filter filter : {Filter::None, Filter::Sub}) {
    std::uint8_t* out = sample;
    for (std::uint32_t band = 0; band < bands; ++band) {
      // The band's rows straddle the middle of its share of the image.
      const auto middle = static_cast<std::uint32_t>(std::uint64_t{height} * (2 * band + 1) / (2 * bands));
      const std::uint32_t first = bands == 1 ? 0 : middle - rows_per_band / 2;
      for (std::uint32_t y = first; y < first + rows_per_band; ++y) {
        filter_row(filter, rgba.data() + y * stride, stride, out);
        out += stride + 1;
      }
    }
    const std::size_t n = libdeflate_deflate_compress(compressor, sample, sample_bytes, deflated, sample_bytes);
    cost[static_cast<std::size_t>(filter)] = n == 0 ? sample_bytes : n;
  }
  const auto none = static_cast<double>(cost[0]);
  const auto sub = static_cast<double>(cost[1]);
  Choice choice;
  const double must_save = std::max(none * kSubMustSave, static_cast<double>(sample_bytes) * kSubMustSaveOfSample);
  choice.filter = sub + must_save < none ? Filter::Sub : Filter::None;
  const double ratio = std::min(none, sub) / static_cast<double>(sample_bytes);
  if (ratio > kPhotoRatio) {
    choice.level = kPhotoLevel;
  } else if (ratio < kFlatRatio && choice.filter == Filter::None) {
    choice.level = kFlatLevel;
  }
  return choice;
}

void put_be32(std::string& out, std::uint32_t v) {
  const std::array<char, 4> bytes = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                     static_cast<char>(v)};
  out.append(bytes.data(), bytes.size());
}

void append_chunk(std::string& out, std::string_view type, const void* data, std::size_t length) {
  put_be32(out, static_cast<std::uint32_t>(length));
  out.append(type);
  out.append(static_cast<const char*>(data), length);
  put_be32(out, libdeflate_crc32(libdeflate_crc32(0, type.data(), type.size()), data, length));
}

// ---- decoding: libspng

// Caps what a file's ancillary chunks may make the decoder allocate.
constexpr std::size_t kMaxChunkBytes = 8 * 1024 * 1024;

struct ContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

base::Unexpected<SpngRefusal> refused(std::string detail) {
  return base::fail(SpngRefusal{SpngRefusal::Reason::Refused, std::move(detail), 0, 0, 0});
}

// A decoder over `png` with its limits set; why not, in libspng's words.
base::Result<Context, std::string> spng_context(std::string_view png, const PngLimits& limits) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return base::fail(std::string("out of memory"));
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  if (rc == 0) {
    rc = spng_set_image_limits(ctx.get(), std::min(limits.max_width, kPngMaxDimension),
                               std::min(limits.max_height, kPngMaxDimension));
  }
  if (rc == 0) rc = spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxPngChunkCache);
  if (rc != 0) return base::fail(std::string(spng_strerror(rc)));
  return ctx;
}

// ---- the whole-file rule

std::uint32_t read_be32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;

}  // namespace

base::Result<PngChunk, std::string> next_png_chunk(std::string_view png, std::size_t& at) {
  if (png.size() - at < kChunkOverhead) return base::fail(std::string("file is cut off before IEND"));
  const std::uint32_t length = read_be32(png.data() + at);
  if (length > kMaxChunkLength) return base::fail(std::string("chunk length out of range"));
  if (png.size() - at - kChunkOverhead < length) return base::fail(std::string("file is cut off inside a chunk"));
  const std::string_view typed = png.substr(at + 4, 4 + std::size_t{length});
  const PngChunk chunk{typed.substr(0, 4), typed.substr(4)};
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!std::all_of(chunk.type.begin(), chunk.type.end(), letter)) return base::fail(std::string("invalid chunk type"));
  if (libdeflate_crc32(0, typed.data(), typed.size()) != read_be32(png.data() + at + 8 + length)) {
    return base::fail(fmt::format("damaged {} chunk (bad CRC)", chunk.type));
  }
  at += kChunkOverhead + length;
  return chunk;
}

namespace {

// The bytes of the filtered rows a header asks for, every Adam7 pass with its own rows.
std::uint64_t filtered_size(std::string_view ihdr) {
  const std::uint64_t width = read_be32(ihdr.data());
  const std::uint64_t height = read_be32(ihdr.data() + 4);
  const auto depth = static_cast<std::uint8_t>(ihdr[8]);
  const auto color = static_cast<std::uint8_t>(ihdr[9]);
  const std::uint64_t channels = color == 2 ? 3 : color == 4 ? 2 : color == 6 ? 4 : 1;
  const auto rows = [&](std::uint64_t w, std::uint64_t h) {
    return w == 0 ? 0 : h * (1 + (w * channels * depth + 7) / 8);
  };
  if (ihdr[12] == 0) return rows(width, height);
  struct Pass {
    std::uint64_t x, y, dx, dy;
  };
  constexpr std::array<Pass, 7> kAdam7 = {
      {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::uint64_t total = 0;
  for (const Pass& p : kAdam7) {
    const std::uint64_t w = width > p.x ? (width - p.x + p.dx - 1) / p.dx : 0;
    const std::uint64_t h = height > p.y ? (height - p.y + p.dy - 1) / p.dy : 0;
    total += rows(w, h);
  }
  return total;
}

// Inflates the IDAT pieces as one stream through a small window, only to learn where it ends
// and how much it holds: never more than one byte past the image.
std::optional<std::string> image_data_fault(const std::vector<std::string_view>& idat, std::uint64_t expected) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::string("out of memory");
  std::array<Bytef, 64 * 1024> window{};
  std::uint64_t produced = 0;
  int rc = Z_OK;
  std::size_t piece = 0;
  for (; piece < idat.size() && rc == Z_OK && produced <= expected; ++piece) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(idat[piece].data()));
    z.avail_in = static_cast<uInt>(idat[piece].size());
    while (z.avail_in > 0 && rc == Z_OK && produced <= expected) {
      const auto room = static_cast<uInt>(std::min<std::uint64_t>(window.size(), expected + 1 - produced));
      z.next_out = window.data();
      z.avail_out = room;
      rc = inflate(&z, Z_NO_FLUSH);
      produced += room - z.avail_out;
    }
  }
  const bool left_over = z.avail_in > 0 || std::any_of(idat.begin() + static_cast<std::ptrdiff_t>(piece), idat.end(),
                                                       [](std::string_view d) { return !d.empty(); });
  inflateEnd(&z);
  if (produced > expected) return std::string("image data is longer than the image");
  if (rc != Z_STREAM_END) return std::string("damaged image data");
  if (produced < expected) return std::string("image data ends before the last row");
  if (left_over) return std::string("extra bytes after the image data stream");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> png_whole_file_fault(std::string_view png) {
  if (!png.starts_with(kSignature)) return std::string("not a PNG file");
  std::size_t at = kSignature.size();
  auto header = next_png_chunk(png, at);
  if (!header) return std::move(header.error());
  if (header->type != "IHDR" || header->data.size() != 13) return std::string("the file does not begin with IHDR");
  std::vector<std::string_view> idat;
  while (true) {
    auto chunk = next_png_chunk(png, at);
    if (!chunk) return std::move(chunk.error());
    if (chunk->type == "IEND") {
      if (!chunk->data.empty()) return std::string("IEND chunk has data");
      break;
    }
    if (chunk->type == "IDAT") idat.push_back(chunk->data);
  }
  if (idat.empty()) return std::string("no IDAT chunk");
  return image_data_fault(idat, filtered_size(header->data));
}

Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  return thread_encoder.encode(rgba, width, height);
}

void release_png_encoder() { thread_encoder.release(); }

PngEncoder::PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&&) noexcept = default;
PngEncoder::~PngEncoder() = default;

void PngEncoder::release() { workspace_.reset(); }

Result<std::string> PngEncoder::encode(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kPngMaxDimension || height > kPngMaxDimension) {
    return base::fail(fmt::format("png encode: invalid image size {}x{}", width, height));
  }
  const std::uint64_t expected = std::uint64_t{width} * height * kBytesPerPixel;
  if (rgba.size() != expected) {
    return base::fail(fmt::format("png encode: {} bytes of pixels for a {}x{} RGBA image", rgba.size(), width, height));
  }
  if (!workspace_) workspace_.reset(new (std::nothrow) Workspace);
  if (!workspace_) return base::fail(std::string("png encode: out of memory"));
  Workspace& ws = *workspace_;
  const std::size_t stride = std::size_t{width} * kBytesPerPixel;
  auto choice = choose(rgba, stride, height, ws);
  if (!choice) return base::fail(std::move(choice.error()));

  const std::size_t rows_bytes = rgba.size() + height;
  std::uint8_t* rows = ws.rows.reserve(rows_bytes);
  libdeflate_compressor* compressor = ws.compressor(choice->level);
  if (rows == nullptr || compressor == nullptr) return base::fail(std::string("png encode: out of memory"));
  for (std::uint32_t y = 0; y < height; ++y) {
    filter_row(choice->filter, rgba.data() + y * stride, stride, rows + y * (stride + 1));
  }
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor, rows_bytes);
  std::uint8_t* deflated = ws.deflated.reserve(bound);
  if (deflated == nullptr) return base::fail(std::string("png encode: out of memory"));
  const std::size_t length = libdeflate_zlib_compress(compressor, rows, rows_bytes, deflated, bound);
  if (length == 0) return base::fail(std::string("png encode: the compressor found no room for its output"));

  std::array<std::uint8_t, 13> ihdr{};
  for (int i = 0; i < 4; ++i) {
    const auto at = static_cast<std::size_t>(i);
    ihdr[at] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + at] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bits per channel
  ihdr[9] = 6;  // truecolour with alpha; compression, filter method and interlace stay 0
  const std::size_t pieces = (length + kMaxIdatBytes - 1) / kMaxIdatBytes;
  std::string out;
  out.reserve(kSignature.size() + (12 + ihdr.size()) + pieces * 12 + length + kIend.size());
  out.append(kSignature);
  append_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < length; at += kMaxIdatBytes) {
    append_chunk(out, "IDAT", deflated + at, std::min(kMaxIdatBytes, length - at));
  }
  out.append(kIend);
  return out;
}

base::Result<RgbaImage, SpngRefusal> decode_png_spng(std::string_view png, const SpngOptions& options) {
  auto opened = spng_context(png, options.limits);
  if (!opened) return refused(std::move(opened.error()));
  const Context ctx = std::move(*opened);

  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    if (rc == SPNG_EUSER_WIDTH || rc == SPNG_EUSER_HEIGHT) {
      return base::fail(SpngRefusal{SpngRefusal::Reason::TooLarge, spng_strerror(rc), 0, 0, 0});
    }
    return refused(spng_strerror(rc));
  }
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc != 0) return refused(spng_strerror(rc));
  if (size > options.limits.max_rgba_bytes) {
    return base::fail(SpngRefusal{SpngRefusal::Reason::TooManyBytes, {}, ihdr.width, ihdr.height, size});
  }
  const bool trns = !options.palette_transparency_only || ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
  RgbaImage image{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
  if (int rc = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, trns ? SPNG_DECODE_TRNS : 0);
      rc != 0) {
    return refused(spng_strerror(rc));
  }
  if (options.check_trailing_chunks) {
    if (int rc = spng_decode_chunks(ctx.get()); rc != 0) return refused(spng_strerror(rc));
  }
  // libspng stops reading once it has the pixels; the whole file is judged all the same.
  if (auto fault = png_whole_file_fault(png)) return refused(std::move(*fault));
  return image;
}

std::optional<std::string> spng_leading_chunks_fault(std::string_view png, const PngLimits& limits) {
  auto ctx = spng_context(png, limits);
  if (!ctx) return std::move(ctx.error());
  // Any chunk getter has libspng read and check every chunk before the first IDAT.
  std::uint8_t intent = 0;
  const int rc = spng_get_srgb(ctx->get(), &intent);
  if (rc != 0 && rc != SPNG_ECHUNKAVAIL) return std::string(spng_strerror(rc));
  return std::nullopt;
}

Result<RgbaImage> decode_png(std::string_view png, const PngLimits& limits) {
  // An icon of ours also ends with IEND, and libspng checks every chunk up to it.
  auto image = decode_png_spng(png, {.limits = limits, .check_trailing_chunks = true});
  if (!image) {
    const SpngRefusal& refusal = image.error();
    if (refusal.reason == SpngRefusal::Reason::TooLarge) {
      return base::fail(fmt::format("png decode: image larger than {}x{}", limits.max_width, limits.max_height));
    }
    if (refusal.reason == SpngRefusal::Reason::TooManyBytes) {
      return base::fail(fmt::format("png decode: {}x{} image needs {} bytes, more than {}", refusal.width,
                                    refusal.height, refusal.rgba_bytes, limits.max_rgba_bytes));
    }
    return base::fail("png decode: " + refusal.detail);
  }
  if (!png.ends_with(kIend)) return base::fail(std::string("png decode: the file does not end with IEND"));
  return std::move(*image);
}

}  // namespace platform
