// The fast PNG path against libspng. A leading 's' makes the rest a description that always
// gives a well-formed file: width and height bytes, a byte of form and IDAT piece size, then
// the filtered rows as they are deflated (short data is padded, filter bytes left as given).
// Anything else is a file whose chunk checksums are set right first, so mutations reach the
// chunk rules instead of dying at a CRC. Whatever the fast path decodes, libspng decodes the same;
// whatever it refuses, libspng refuses too.

#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "png_fast.hpp"

namespace cd = capture_devices;

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string typed = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(libdeflate_crc32(0, typed.data(), typed.size()));
}

std::string described(std::string_view in) {
  if (in.size() < 3) return {};
  const std::uint32_t width = static_cast<std::uint8_t>(in[0]) % 64 + 1;
  const std::uint32_t height = static_cast<std::uint8_t>(in[1]) % 64 + 1;
  const bool rgba = (in[2] & 1) != 0;
  const std::size_t piece = static_cast<std::size_t>(static_cast<std::uint8_t>(in[2]) >> 1) * 8 + 1;
  const std::size_t rows = (width * (rgba ? 4 : 3) + 1) * height;
  std::string raw(in.substr(3, rows));
  raw.resize(rows, '\0');
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(1), libdeflate_free_compressor);
  std::string z(libdeflate_zlib_compress_bound(compressor.get(), raw.size()), '\0');
  z.resize(libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), z.data(), z.size()));
  std::string png = "\x89PNG\r\n\x1a\n" +
                    chunk("IHDR", be32(width) + be32(height) + (rgba ? "\x08\x06" : "\x08\x02") + std::string(3, '\0'));
  for (std::size_t at = 0; at < z.size(); at += piece) png += chunk("IDAT", std::string_view(z).substr(at, piece));
  return png + chunk("IEND", "");
}

std::string with_checksums(std::string png) {
  std::size_t at = 8;
  while (png.size() >= at + 12) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const std::size_t length = std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
    if (png.size() - at - 12 < length) break;
    const std::string crc = be32(libdeflate_crc32(0, png.data() + at + 4, length + 4));
    png.replace(at + 8 + length, 4, crc);
    at += 12 + length;
  }
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string png = input.starts_with('s') ? described(input.substr(1)) : with_checksums(std::string(input));
  auto fast = cd::detail::decode_png_fast(png);
  if (!fast) return 0;
  auto general = cd::detail::decode_png_general(png);
  if (bool(*fast) != bool(general)) std::abort();
  if (general &&
      (general->rgba != (*fast)->rgba || general->width != (*fast)->width || general->height != (*fast)->height)) {
    std::abort();
  }
  return 0;
}
