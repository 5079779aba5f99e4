#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/png.hpp"

// Any input is refused or decodes within the limits, and what decodes survives our own
// encoder unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::PngLimits limits{1024, 1024, 4 * 1024 * 1024};
  auto image = platform::decode_png(std::string_view(reinterpret_cast<const char*>(data), size), limits);
  if (!image) return 0;
  if (image->width > limits.max_width || image->height > limits.max_height ||
      image->rgba.size() != std::size_t{image->width} * image->height * 4) {
    std::abort();
  }
  auto png = platform::encode_png(image->rgba, image->width, image->height);
  if (!png) std::abort();
  auto again = platform::decode_png(*png, limits);
  if (!again || again->rgba != image->rgba) std::abort();
  return 0;
}
