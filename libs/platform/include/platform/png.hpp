#pragma once

#include <cstdint>
#include <optional>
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

// A PNG of 8-bit RGBA pixels (width * height * 4 bytes), tuned for screen content. The same
// pixels always give the same bytes. Each calling thread keeps its compressors and buffers for
// its next call (up to about 18 MB for 1920x1080 frames), until the thread ends or calls
// release_png_encoder.
Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Frees what encode_png keeps for the calling thread; its next call makes them anew.
void release_png_encoder();

struct PngLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  std::size_t max_rgba_bytes = 128 * 1024 * 1024;
};

// Why a PNG is not whole, or nothing when it is: every chunk up to IEND complete with its CRC
// right, IEND without data, and the IDAT data one zlib stream that ends with it and inflates to
// exactly the image's rows. What follows IEND is not looked at. Decoders that stop reading once
// they have the pixels apply it so that damage after the image is refused like damage before it.
// Meant for a file whose header a decoder has taken; a file without one is simply not whole.
std::optional<std::string> png_whole_file_fault(std::string_view png);

// Decodes any PNG to 8-bit RGBA. Input from outside: an image over the limits, a damaged
// chunk (bad CRC), a truncated file or one cut before IEND is refused, never trusted.
Result<RgbaImage> decode_png(std::string_view png, const PngLimits& limits = {});

}  // namespace platform
