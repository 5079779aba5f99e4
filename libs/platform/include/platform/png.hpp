#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.hpp"

namespace platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// A PNG of 8-bit RGBA pixels (width * height * 4 bytes), tuned for screen content.
Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                               std::uint32_t height);

struct PngLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  std::size_t max_rgba_bytes = 128 * 1024 * 1024;
};

// Decodes any PNG to 8-bit RGBA. Input from outside: an image over the limits, a damaged
// chunk (bad CRC), a truncated file or one cut before IEND is refused, never trusted.
Result<RgbaImage> decode_png(std::string_view png, const PngLimits& limits = {});

}  // namespace platform
