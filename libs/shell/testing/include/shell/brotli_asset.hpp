/*
 * Compresses text with brotli at default quality in text mode for use in tests; a failed
 * compression is recorded as a non-fatal test failure.
 */
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace shell::testing {

// A page asset as the build stores it: brotli-compressed text.
inline std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  // The buffer starts at the worst-case size and is cut down to the bytes actually written.
  out.resize(size);
  return out;
}

}  // namespace shell::testing
