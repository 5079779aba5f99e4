#pragma once

#include <cstdint>
#include <memory>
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

// encode_png with compressors and buffers of its own, kept from one frame to the next until
// the encoder goes, whichever thread calls: for frames that follow each other on threads that
// take turns (a device session's steps on the command threads). Made anew, a 1080p frame's
// buffers fault in page by page, which makes an encode several times slower. One caller at a
// time.
class PngEncoder {
 public:
  PngEncoder();
  PngEncoder(PngEncoder&&) noexcept;
  PngEncoder& operator=(PngEncoder&&) noexcept;
  ~PngEncoder();

  Result<std::string> encode(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
  // Frees the buffers; the next encode makes them anew.
  void release();

  struct Workspace;

 private:
  std::unique_ptr<Workspace> workspace_;
};

struct PngLimits {
  std::uint32_t max_width = 8192;
  std::uint32_t max_height = 8192;
  std::size_t max_rgba_bytes = 128 * 1024 * 1024;
};

// The ancillary chunk bytes libspng caches while it decodes; more are skipped unread.
inline constexpr std::size_t kMaxPngChunkCache = std::size_t{16} << 20;

struct PngChunk {
  std::string_view type;
  std::string_view data;
};

// The chunk at `at` with its CRC checked, and `at` moved past it; or why the file cannot go
// on there. Every reader of chunks walks with it, so all refuse a file in the same words.
base::Result<PngChunk, std::string> next_png_chunk(std::string_view png, std::size_t& at);

// Why a PNG is not whole, or nothing when it is: every chunk up to IEND complete with its CRC
// right, IEND without data, and the IDAT data one zlib stream that ends with it and inflates to
// exactly the image's rows. What follows IEND is not looked at. Decoders that stop reading once
// they have the pixels apply it so that damage after the image is refused like damage before it.
// Meant for a file whose header a decoder has taken; a file without one is simply not whole.
std::optional<std::string> png_whole_file_fault(std::string_view png);

// How a libspng decode goes where its callers differ.
struct SpngOptions {
  PngLimits limits;
  // A grey or RGB image's tRNS colour stays opaque; a palette's tRNS is its alpha either way.
  bool palette_transparency_only = false;
  // libspng reads and checks the chunks after the image too, up to IEND.
  bool check_trailing_chunks = false;
};

// Why a libspng decode refused a file, for its caller to word. `detail` is libspng's own words,
// or what png_whole_file_fault found (Refused); the size is the image's (TooManyBytes).
struct SpngRefusal {
  enum class Reason { Refused, TooLarge, TooManyBytes };
  Reason reason = Reason::Refused;
  std::string detail;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t rgba_bytes = 0;
};

// Any PNG to 8-bit RGBA through libspng, within the limits, and the file whole.
base::Result<RgbaImage, SpngRefusal> decode_png_spng(std::string_view png, const SpngOptions& options);

// libspng's verdict, in its words, on the chunks before the first IDAT; none when it takes them.
std::optional<std::string> spng_leading_chunks_fault(std::string_view png, const PngLimits& limits = {});

// Decodes any PNG to 8-bit RGBA. Input from outside: an image over the limits, a damaged
// chunk (bad CRC), a truncated file or one cut before IEND is refused, never trusted.
Result<RgbaImage> decode_png(std::string_view png, const PngLimits& limits = {});

}  // namespace platform
