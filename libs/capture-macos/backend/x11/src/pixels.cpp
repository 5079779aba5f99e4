#include "pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace capture_macos::x11 {
namespace {

constexpr std::uint32_t kWeightOne = 4096;  // weights in 12-bit fixed point

// The source pixels that make up each output pixel, with the share of each (area averaging:
// a pixel's weight is how much of the output pixel's span it covers).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> begin;  // into weights
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> weights;
  std::uint32_t widest = 0;
};

Taps make_taps(std::uint32_t source, std::uint32_t out) {
  Taps t;
  t.first.reserve(out);
  t.begin.reserve(out);
  t.count.reserve(out);
  const double scale = static_cast<double>(source) / out;
  for (std::uint32_t i = 0; i < out; ++i) {
    const double lo = i * scale;
    const double hi = std::min((i + 1) * scale, static_cast<double>(source));
    auto j0 = static_cast<std::uint32_t>(std::floor(lo));
    auto j1 = static_cast<std::uint32_t>(std::ceil(hi));
    j0 = std::min(j0, source - 1);
    j1 = std::clamp(j1, j0 + 1, source);
    const double span = hi - lo;

    const auto start = static_cast<std::uint32_t>(t.weights.size());
    std::uint32_t sum = 0;
    std::uint32_t kept_first = j0;
    std::uint32_t n = 0;
    std::size_t largest = t.weights.size();
    for (std::uint32_t j = j0; j < j1; ++j) {
      const double cover = std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j));
      const auto w = static_cast<std::uint32_t>(std::lround(span > 0 ? cover / span * kWeightOne : 0));
      if (w == 0 && n == 0) {
        kept_first = j + 1;
        continue;
      }
      if (largest == t.weights.size() || w > t.weights[largest]) largest = t.weights.size();
      t.weights.push_back(w);
      sum += w;
      ++n;
    }
    if (n == 0) {  // a span too thin to weigh: the pixel it starts in
      kept_first = j0;
      largest = t.weights.size();
      t.weights.push_back(0);
      n = 1;
    }
    while (n > 1 && t.weights.back() == 0) {
      t.weights.pop_back();
      --n;
    }
    // Rounding must not change the brightness: the shares add up to exactly one.
    t.weights[largest] = t.weights[largest] + kWeightOne - sum;
    t.first.push_back(kept_first);
    t.begin.push_back(start);
    t.count.push_back(n);
    t.widest = std::max(t.widest, n);
  }
  return t;
}

struct Channels {
  std::uint32_t r, g, b;
};

Channels read(const SourceImage& s, const std::uint8_t* row, std::uint32_t x) {
  std::uint32_t p = 0;
  std::memcpy(&p, row + static_cast<std::size_t>(x) * 4, 4);
  return {(p >> s.format.red_shift) & 0xffU, (p >> s.format.green_shift) & 0xffU, (p >> s.format.blue_shift) & 0xffU};
}

// One row of 32-bit source pixels into opaque RGBA, four pixels at a time: a capture's whole
// conversion is this loop, so it runs on vector registers (the shifts are the row's only
// variables, and GCC and Clang both lower these vector types to SSE2 or better). `dst` may be
// `src`: the row converted where it lies.
void convert_row(const PixelFormat& f, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width) {
  using Quad = std::uint32_t __attribute__((vector_size(16)));
  // Held here: the stores through `dst` could otherwise alias `f` and reload it every time.
  const unsigned r = f.red_shift;
  const unsigned g = f.green_shift;
  const unsigned b = f.blue_shift;
  const std::uint8_t* const end = src + static_cast<std::size_t>(width) * 4;
  for (; end - src >= 16; src += 16, dst += 16) {
    Quad p;
    std::memcpy(&p, src, 16);
    const Quad o = ((p >> r) & 0xffU) | (((p >> g) & 0xffU) << 8) | (((p >> b) & 0xffU) << 16) | 0xff000000U;
    std::memcpy(dst, &o, 16);
  }
  for (; src != end; src += 4, dst += 4) {
    std::uint32_t p = 0;
    std::memcpy(&p, src, 4);
    const std::uint32_t o = ((p >> r) & 0xffU) | (((p >> g) & 0xffU) << 8) | (((p >> b) & 0xffU) << 16) | 0xff000000U;
    std::memcpy(dst, &o, 4);
  }
}

void copy_unscaled(const SourceImage& s, std::vector<std::uint8_t>& out, std::uint32_t out_width, const Placement& at) {
  for (std::uint32_t y = 0; y < at.height; ++y) {
    convert_row(s.format, s.data + s.stride * y,
                out.data() + ((static_cast<std::size_t>(at.y) + y) * out_width + at.x) * 4, at.width);
  }
}

void scale_into(const SourceImage& s, std::vector<std::uint8_t>& out, std::uint32_t out_width, const Placement& at) {
  const Taps tx = make_taps(s.width, at.width);
  const Taps ty = make_taps(s.height, at.height);

  // Horizontally scaled source rows, kept while the output rows still need them: each output
  // row reads a run of at most `widest` consecutive source rows, and the runs only move down.
  const std::uint32_t slots = ty.widest + 1;
  std::vector<std::vector<std::uint32_t>> rows(slots, std::vector<std::uint32_t>(at.width * 3));
  std::vector<std::int64_t> row_of(slots, -1);
  const auto horizontal = [&](std::uint32_t j) -> const std::vector<std::uint32_t>& {
    auto& slot = rows[j % slots];
    if (row_of[j % slots] == j) return slot;
    row_of[j % slots] = j;
    const std::uint8_t* row = s.data + s.stride * j;
    for (std::uint32_t x = 0; x < at.width; ++x) {
      std::uint32_t r = 0;
      std::uint32_t g = 0;
      std::uint32_t b = 0;
      const std::uint32_t* w = tx.weights.data() + tx.begin[x];
      for (std::uint32_t k = 0; k < tx.count[x]; ++k) {
        const auto c = read(s, row, tx.first[x] + k);
        r += w[k] * c.r;
        g += w[k] * c.g;
        b += w[k] * c.b;
      }
      slot[x * 3] = r;
      slot[x * 3 + 1] = g;
      slot[x * 3 + 2] = b;
    }
    return slot;
  };

  std::vector<std::uint64_t> acc(static_cast<std::size_t>(at.width) * 3);
  for (std::uint32_t y = 0; y < at.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::uint32_t* w = ty.weights.data() + ty.begin[y];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const auto& row = horizontal(ty.first[y] + k);
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += static_cast<std::uint64_t>(w[k]) * row[i];
    }
    std::uint8_t* dst = out.data() + ((static_cast<std::size_t>(at.y) + y) * out_width + at.x) * 4;
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 23;
    for (std::uint32_t x = 0; x < at.width; ++x, dst += 4) {
      for (int ch = 0; ch < 3; ++ch) {
        dst[ch] = static_cast<std::uint8_t>(std::min<std::uint64_t>((acc[x * 3 + ch] + kHalf) >> 24, 255));
      }
    }
  }
}

}  // namespace

Placement fit_inside(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                     std::uint32_t out_height) {
  if (source_width == 0 || source_height == 0 || out_width == 0 || out_height == 0) return {};
  const double f =
      std::min(static_cast<double>(out_width) / source_width, static_cast<double>(out_height) / source_height);
  const auto fitted = [f](std::uint32_t size, std::uint32_t limit) {
    const auto v =
        static_cast<std::uint32_t>(std::clamp<long long>(std::llround(size * f), 1, static_cast<long long>(limit)));
    // An output whose aspect matches up to rounding is filled whole, not edged with one row.
    return limit - v <= 1 ? limit : v;
  };
  const std::uint32_t w = fitted(source_width, out_width);
  const std::uint32_t h = fitted(source_height, out_height);
  return {(out_width - w) / 2, (out_height - h) / 2, w, h};
}

std::vector<std::uint8_t> fit_rgba(const SourceImage& source, std::uint32_t out_width, std::uint32_t out_height) {
  const std::size_t size = static_cast<std::size_t>(out_width) * out_height * 4;
  const Placement at = fit_inside(source.width, source.height, out_width, out_height);
  const bool unscaled = at.width == source.width && at.height == source.height;
  if (unscaled && at.width == out_width && at.height == out_height) {
    // The picture is the whole output: each row is copied in and converted where it lands, while
    // it is in the cache, and the output is written once (not cleared first).
    std::vector<std::uint8_t> out;
    out.reserve(size);
    const std::size_t row_bytes = static_cast<std::size_t>(out_width) * 4;
    for (std::uint32_t y = 0; y < out_height; ++y) {
      const std::uint8_t* row = source.data + source.stride * y;
      out.insert(out.end(), row, row + row_bytes);
      std::uint8_t* landed = out.data() + row_bytes * y;
      convert_row(source.format, landed, landed, out_width);
    }
    return out;
  }
  std::vector<std::uint8_t> out(size, 0);
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  if (at.width == 0 || at.height == 0) return out;
  if (unscaled) {
    copy_unscaled(source, out, out_width, at);
  } else {
    scale_into(source, out, out_width, at);
  }
  return out;
}

}  // namespace capture_macos::x11
