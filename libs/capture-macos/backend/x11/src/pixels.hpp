#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace capture_macos::x11 {

// Source pixels of 32 bits, read in host order; each colour channel is the 8 bits at its
// shift. Alpha is not read: every captured pixel is opaque.
struct PixelFormat {
  unsigned red_shift = 16;
  unsigned green_shift = 8;
  unsigned blue_shift = 0;
};

struct SourceImage {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;  // bytes per row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format;
};

// Where a source of one aspect lands inside an output of another: as large as fits, centred.
struct Placement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement fit_inside(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                     std::uint32_t out_height);

// RGBA, top row first, out_width × out_height: the source scaled to fit with its aspect
// kept (area averaging), on opaque black.
std::vector<std::uint8_t> fit_rgba(const SourceImage& source, std::uint32_t out_width, std::uint32_t out_height);

}  // namespace capture_macos::x11
