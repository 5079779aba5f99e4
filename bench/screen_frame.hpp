// A 1920x1080 frame of screen-like content (flat panels, text, a photo region) and libpng
// at its defaults, the yardstick the benchmarks compare our encoder with.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline constexpr std::uint32_t kWidth = 1920;
inline constexpr std::uint32_t kHeight = 1080;

class Frame {
 public:
  Frame() : rgba_(std::size_t{kWidth} * kHeight * 4) {}

  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    for (std::uint32_t y = y0; y < y0 + h && y < kHeight; ++y) {
      for (std::uint32_t x = x0; x < x0 + w && x < kWidth; ++x) set(x, y, rgb);
    }
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    std::uint8_t* p = &rgba_[(std::size_t{y} * kWidth + x) * 4];
    p[0] = static_cast<std::uint8_t>(rgb >> 16);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb);
    p[3] = 255;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& rgba() const { return rgba_; }

 private:
  std::vector<std::uint8_t> rgba_;
};

inline std::uint32_t next(std::uint32_t& state) {
  state = state * 1664525U + 1013904223U;
  return state >> 8;
}

inline std::uint32_t grey(std::uint32_t level) { return level << 16 | level << 8 | level; }

// A small font: UI text repeats a few dozen glyph shapes, which is what the encoder's
// match finder lives on.
struct Glyph {
  std::uint32_t width;
  std::uint32_t bits;
};

inline std::vector<Glyph> font(std::uint32_t& state) {
  std::vector<Glyph> glyphs(64);
  for (auto& g : glyphs) g = {5 + next(state) % 6, next(state)};
  return glyphs;
}

// Lines of words in anti-aliased dark glyphs on a light ground, as a document or form.
inline void text_block(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t lines,
                       std::uint32_t& state) {
  static std::uint32_t font_state = 7;
  static const std::vector<Glyph> glyphs = font(font_state);
  for (std::uint32_t line = 0; line < lines; ++line) {
    const std::uint32_t top = y0 + line * 22;
    const std::uint32_t end = x0 + w - (next(state) % (w / 3));
    std::uint32_t x = x0;
    while (x + 12 < end) {
      const Glyph& g = glyphs[next(state) % glyphs.size()];
      for (std::uint32_t gy = 0; gy < 12; ++gy) {
        for (std::uint32_t gx = 0; gx < g.width; ++gx) {
          if (((g.bits >> ((gx * 3 + gy) % 24)) & 1U) == 0) continue;
          const bool edge = gx == 0 || gx + 1 == g.width;
          f.set(x + gx, top + gy, grey(edge ? 140 : 40));
        }
      }
      x += g.width + 2;
      if (next(state) % 6 == 0) x += 6;  // between words
    }
  }
}

// Smooth colour fields with sensor noise: compresses like a photo, not like a UI.
inline void photo(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                  std::uint32_t& state) {
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t noise = next(state) % 9;
      const std::uint32_t r = (x * 200 / w + noise) & 0xFF;
      const std::uint32_t g = ((y * 180 / h) + (x * y % 37) / 8 + noise) & 0xFF;
      const std::uint32_t b = (255 - x * 120 / w - y * 60 / h + noise) & 0xFF;
      f.set(x0 + x, y0 + y, r << 16 | g << 8 | b);
    }
  }
}

inline const Frame& screen_frame() {
  static const Frame frame = [] {
    Frame f;
    std::uint32_t state = 20261215;
    f.fill(0, 0, kWidth, kHeight, 0xF3F4F6);  // window background
    f.fill(0, 0, kWidth, 56, 0xFFFFFF);       // toolbar
    f.fill(0, 56, 1, kHeight, 0xD1D5DB);
    f.fill(0, 56, 260, kHeight - 56, 0x1F2937);  // sidebar
    for (std::uint32_t i = 0; i < 14; ++i) f.fill(24, 90 + i * 44, 180, 14, 0x9CA3AF);
    f.fill(300, 90, 1000, 900, 0xFFFFFF);  // document
    text_block(f, 330, 120, 940, 18, state);
    f.fill(330, 540, 300, 40, 0x2563EB);  // a button
    text_block(f, 330, 610, 940, 16, state);
    photo(f, 1340, 90, 540, 420, state);
    text_block(f, 1340, 540, 540, 20, state);
    return f;
  }();
  return frame;
}

inline void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
inline void no_flush(png_structp /*png*/) {}
[[noreturn]] inline void libpng_error(png_structp /*png*/, png_const_charp /*message*/) { std::abort(); }

// libpng with everything left at its defaults.
inline std::string encode_libpng_default(const std::vector<std::uint8_t>& pixels, std::uint32_t width = kWidth,
                                         std::uint32_t height = kHeight) {
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows[y] = const_cast<png_bytep>(&pixels[std::size_t{y} * width * 4]);
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, libpng_error, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png, no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace bench
