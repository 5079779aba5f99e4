#include "png_fast.hpp"

#include <emmintrin.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fmt/format.h"
#include "platform/png.hpp"

namespace capture_devices::detail {
namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kChunkOverhead = 12;  // length, type, CRC
constexpr std::uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr std::uint8_t kColorRgb = 2;
constexpr std::uint8_t kColorRgba = 6;

// Ancillary chunks libspng reads and checks, so that both paths accept and refuse the same
// files: before the image data libspng checks them for us, after it the file is libspng's.
// Other ancillary chunks both skip.
constexpr std::array<std::string_view, 21> kSpngAncillary = {
    "tRNS", "cHRM", "gAMA", "iCCP", "sBIT", "sRGB", "bKGD", "hIST", "pHYs", "sPLT", "tIME",
    "tEXt", "zTXt", "iTXt", "oFFs", "pCAL", "sCAL", "eXIf", "exIf", "gIFg", "gIFx",
};

DeviceCaptureError invalid(std::string detail) {
  return {DeviceCaptureError::Kind::InvalidScreenshot, std::move(detail)};
}

std::uint32_t read_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
}

// The chunk walker every PNG reader shares, its refusal a screenshot's.
DeviceResult<platform::PngChunk> next_chunk(std::string_view png, std::size_t& at) {
  auto chunk = platform::next_png_chunk(png, at);
  if (!chunk) return base::fail(invalid(std::move(chunk.error())));
  return *chunk;
}

bool is_ancillary(std::string_view type) { return (static_cast<unsigned char>(type[0]) & 0x20) != 0; }

struct Ihdr {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t channels = 0;
};

// A header of the forms taken here, or none: anything else, a damaged header included, is
// libspng's to judge, with its own words.
std::optional<Ihdr> fast_header(std::string_view png) {
  if (!png.starts_with(kSignature) || png.size() < kSignature.size() + kChunkOverhead + 13) return std::nullopt;
  std::size_t at = kSignature.size();
  if (read_u32(png.data() + at) != 13 || png.substr(at + 4, 4) != "IHDR") return std::nullopt;
  auto chunk = platform::next_png_chunk(png, at);
  if (!chunk) return std::nullopt;
  const char* d = chunk->data.data();
  const Ihdr ihdr{read_u32(d), read_u32(d + 4), 0};
  const auto depth = static_cast<std::uint8_t>(d[8]);
  const auto color = static_cast<std::uint8_t>(d[9]);
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.width > kMaxChunkLength || ihdr.height > kMaxChunkLength) {
    return std::nullopt;
  }
  if (depth != 8 || (color != kColorRgb && color != kColorRgba) || d[10] != 0 || d[11] != 0 || d[12] != 0) {
    return std::nullopt;
  }
  return Ihdr{ihdr.width, ihdr.height, color == kColorRgba ? std::size_t{4} : std::size_t{3}};
}

// Every predictor but Up feeds on the pixel just decoded, so a row goes pixel by pixel with
// the four channels of a pixel side by side in one SSE2 register. All reads of a pixel's
// source bytes come before its store: `src` may lie ahead of `out` in the same buffer, never
// by less than the bytes already stored.
std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

template <std::size_t C>
__m128i load_pixel(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, C);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

__m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

struct PredictNone {
  __m128i operator()(__m128i, __m128i, __m128i) const { return _mm_setzero_si128(); }
};
struct PredictSub {
  __m128i operator()(__m128i a, __m128i, __m128i) const { return a; }
};
struct PredictUp {
  __m128i operator()(__m128i, __m128i b, __m128i) const { return b; }
};
struct PredictAverage {
  // pavgb rounds up; the floor the format asks for is one less where a + b is odd.
  __m128i operator()(__m128i a, __m128i b, __m128i) const {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  }
};
struct PredictPaeth {
  __m128i operator()(__m128i a8, __m128i b8, __m128i c8) const {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_unpacklo_epi8(a8, zero);
    const __m128i b = _mm_unpacklo_epi8(b8, zero);
    const __m128i c = _mm_unpacklo_epi8(c8, zero);
    const __m128i to_a = _mm_sub_epi16(b, c);  // p - a, with p = a + b - c
    const __m128i to_b = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(to_a);
    const __m128i pb = abs16(to_b);
    const __m128i pc = abs16(_mm_add_epi16(to_a, to_b));
    const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    // Ties go to a, then b.
    const __m128i pick = select(_mm_cmpeq_epi16(pa, least), a, select(_mm_cmpeq_epi16(pb, least), b, c));
    return _mm_packus_epi16(pick, pick);
  }
};

// One row of C-channel samples (after its filter byte) into RGBA at `out`; `up` is the row
// above in RGBA, zeros for the first.
template <std::size_t C, typename Predict>
void unfilter_pixels(const std::uint8_t* src, std::uint8_t* out, const std::uint8_t* up, std::size_t width,
                     Predict predict) {
  // RGB's missing alpha: whatever the prediction made of the 255s above and to the left.
  const __m128i alpha = _mm_cvtsi32_si128(C == 3 ? static_cast<int>(0xFF000000U) : 0);
  __m128i a = _mm_setzero_si128();
  __m128i c = _mm_setzero_si128();
  for (std::size_t x = 0; x < width; ++x) {
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(load_u32(up + x * 4)));
    a = _mm_or_si128(_mm_add_epi8(load_pixel<C>(src + x * C), predict(a, b, c)), alpha);
    const auto pixel = static_cast<std::uint32_t>(_mm_cvtsi128_si32(a));
    std::memcpy(out + x * 4, &pixel, 4);
    c = b;
  }
}

// RGBA rows without a left neighbour go sixteen bytes at a time.
void unfilter_up_rgba(const std::uint8_t* src, std::uint8_t* out, const std::uint8_t* up, std::size_t width) {
  const std::size_t bytes = width * 4;
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sum);
  }
  for (; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(src[i] + up[i]);
}

template <std::size_t C>
bool unfilter_row(std::uint8_t filter, const std::uint8_t* src, std::uint8_t* out, const std::uint8_t* up,
                  std::size_t width) {
  switch (filter) {
    case 0:
      if constexpr (C == 4) {
        std::memmove(out, src, width * 4);
      } else {
        unfilter_pixels<C>(src, out, up, width, PredictNone{});
      }
      return true;
    case 1: unfilter_pixels<C>(src, out, up, width, PredictSub{}); return true;
    case 2:
      if constexpr (C == 4) {
        unfilter_up_rgba(src, out, up, width);
      } else {
        unfilter_pixels<C>(src, out, up, width, PredictUp{});
      }
      return true;
    case 3: unfilter_pixels<C>(src, out, up, width, PredictAverage{}); return true;
    case 4: unfilter_pixels<C>(src, out, up, width, PredictPaeth{}); return true;
    default: return false;
  }
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::optional<DeviceResult<DeviceFrame>> decode_png_fast(std::string_view png) {
  const std::optional<Ihdr> ihdr = fast_header(png);
  if (!ihdr) return std::nullopt;
  const platform::PngLimits limits;
  if (ihdr->width > limits.max_width || ihdr->height > limits.max_height) {
    return base::fail(invalid(fmt::format("image is larger than {} x {} pixels", limits.max_width, limits.max_height)));
  }
  const std::size_t width = ihdr->width;
  const std::size_t height = ihdr->height;
  const std::size_t rgba_size = width * height * 4;
  if (rgba_size > limits.max_rgba_bytes) {
    return base::fail(invalid(
        fmt::format("{} x {} image has more than {} pixels", ihdr->width, ihdr->height, limits.max_rgba_bytes / 4)));
  }
  const std::size_t row_size = width * ihdr->channels + 1;
  const std::size_t filtered_size = row_size * height;
  // Far above any encoder's output for this image (stored blocks add 5 bytes in 65535, fixed
  // codes an eighth): a stream past it is padding meant to exhaust memory.
  const std::size_t idat_cap = filtered_size + filtered_size / 2 + 4096;

  std::vector<std::string_view> idat;
  std::size_t idat_bytes = 0;
  bool idat_ended = false;
  bool leading_checked_chunks = false;
  std::size_t at = kSignature.size() + kChunkOverhead + 13;
  while (true) {
    auto chunk = next_chunk(png, at);
    if (!chunk) return base::fail(std::move(chunk.error()));
    const std::string_view type = chunk->type;
    if (type == "IEND") {
      if (!chunk->data.empty()) return base::fail(invalid("IEND chunk has data"));
      break;
    }
    if (type == "IDAT") {
      if (idat_ended) return base::fail(invalid("IDAT chunks are not consecutive"));
      idat_bytes += chunk->data.size();
      if (idat_bytes > idat_cap) {
        return base::fail(invalid(
            fmt::format("more than {} bytes of image data for a {} x {} image", idat_cap, ihdr->width, ihdr->height)));
      }
      idat.push_back(chunk->data);
      continue;
    }
    if (!idat.empty()) idat_ended = true;
    if (type == "IHDR") return base::fail(invalid("second IHDR chunk"));
    if (!is_ancillary(type)) return std::nullopt;
    if (std::find(kSpngAncillary.begin(), kSpngAncillary.end(), type) != kSpngAncillary.end()) {
      if (!idat.empty()) return std::nullopt;
      leading_checked_chunks = true;
    }
  }
  if (idat.empty()) return base::fail(invalid("no IDAT chunk"));
  if (leading_checked_chunks) {
    if (auto refused = check_leading_chunks(png)) return base::fail(std::move(*refused));
  }

  std::string joined;
  std::string_view stream = idat.front();
  if (idat.size() > 1) {
    joined.reserve(idat_bytes);
    for (const std::string_view piece : idat) joined.append(piece);
    stream = joined;
  }

  // Inflated into the tail of the frame's own buffer and unfiltered forward from there, so no
  // second image-sized buffer is touched. An RGBA frame is h bytes shorter than its filtered
  // rows, so its buffer starts that long and is cut after.
  std::vector<std::uint8_t> buffer(std::max(rgba_size, filtered_size));
  std::uint8_t* filtered = buffer.data() + (buffer.size() - filtered_size);
  const std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return base::fail(invalid("out of memory"));
  std::size_t used_in = 0;
  std::size_t used_out = 0;
  switch (libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), filtered, filtered_size, &used_in,
                                        &used_out)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return base::fail(invalid("image data is longer than the image"));
    default: return base::fail(invalid("damaged image data"));
  }
  if (used_out != filtered_size) return base::fail(invalid("image data ends before the last row"));
  if (used_in != stream.size()) return base::fail(invalid("extra bytes after the image data stream"));

  const std::vector<std::uint8_t> zero_row(width * 4, 0);
  const std::uint8_t* up = zero_row.data();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = filtered + y * row_size;
    std::uint8_t* out = buffer.data() + y * width * 4;
    const bool known = ihdr->channels == 4 ? unfilter_row<4>(row[0], row + 1, out, up, width)
                                           : unfilter_row<3>(row[0], row + 1, out, up, width);
    if (!known) return base::fail(invalid(fmt::format("unknown filter type {} in row {}", row[0], y)));
    up = out;
  }
  buffer.resize(rgba_size);
  return DeviceFrame{std::move(buffer), ihdr->width, ihdr->height, 0};
}

}  // namespace capture_devices::detail
