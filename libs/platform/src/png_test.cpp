#include "platform/png.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

using ::testing::HasSubstr;

// Every byte value in every channel, alpha included, with flat runs between.
std::vector<std::uint8_t> test_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    state = state * 1103515245U + 12345U;
    const bool flat = (i / 4 / width) % 3 == 0;
    rgba[i] = flat ? std::uint8_t{200} : static_cast<std::uint8_t>(state >> 24);
  }
  return rgba;
}

std::string encoded(std::uint32_t width, std::uint32_t height) {
  auto png = encode_png(test_pixels(width, height), width, height);
  EXPECT_TRUE(png) << png.error();
  return png.value_or("");
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

struct Chunk {
  std::string type;
  std::size_t offset;  // of the length field
  std::uint32_t length;
  [[nodiscard]] std::size_t data() const { return offset + 8; }
  [[nodiscard]] std::size_t crc() const { return offset + 8 + length; }
};

std::vector<Chunk> chunks(std::string_view png) {
  std::vector<Chunk> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    out.push_back({std::string(png.substr(at + 4, 4)), at, length});
    at += 12 + length;
  }
  return out;
}

// The IHDR of `png` made to claim another size, with a CRC that matches the claim.
std::string claiming_size(std::string png, std::uint32_t width, std::uint32_t height) {
  const Chunk ihdr = chunks(png).front();
  put_be32(png, ihdr.data(), width);
  put_be32(png, ihdr.data() + 4, height);
  put_be32(png, ihdr.crc(), crc32(std::string_view(png).substr(ihdr.offset + 4, 4 + ihdr.length)));
  return png;
}

TEST(Png, EncodeThenDecodeGivesThePixelsBack) {
  for (const auto& [width, height] : {std::pair{1U, 1U}, std::pair{7U, 5U}, std::pair{130U, 41U}}) {
    const auto pixels = test_pixels(width, height);
    auto png = encode_png(pixels, width, height);
    ASSERT_TRUE(png) << png.error();
    auto image = decode_png(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    EXPECT_EQ(image->rgba, pixels) << width << "x" << height;
  }
}

TEST(Png, EncodeRefusesPixelsThatDoNotFitTheSize) {
  const auto pixels = test_pixels(4, 4);
  EXPECT_THAT(encode_png(pixels, 4, 3).error(), HasSubstr("64 bytes of pixels for a 4x3 RGBA image"));
  EXPECT_THAT(encode_png({}, 0, 0).error(), HasSubstr("invalid image size 0x0"));
}

TEST(Png, DecodesPixelsWithoutAlphaAsOpaque) {
  const std::array<std::uint8_t, 2 * 2 * 3> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{2, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  ASSERT_EQ(spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1), 0);
  ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  ASSERT_EQ(spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t length = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx, &length, &error);
  const std::string png(static_cast<const char*>(buffer), length);
  std::free(buffer);
  spng_ctx_free(ctx);

  auto image = decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
}

TEST(Png, DecodeRefusesEveryTruncation) {
  const std::string png = encoded(7, 5);
  for (std::size_t cut = 0; cut < png.size(); ++cut) {
    EXPECT_FALSE(decode_png(std::string_view(png).substr(0, cut))) << "cut at " << cut << " of " << png.size();
  }
}

TEST(Png, DecodeRefusesADamagedChunk) {
  const std::string png = encoded(7, 5);
  for (const Chunk& chunk : chunks(png)) {
    std::string bad_crc = png;
    bad_crc[chunk.crc()] = static_cast<char>(bad_crc[chunk.crc()] ^ 0x01);
    EXPECT_FALSE(decode_png(bad_crc)) << "CRC of " << chunk.type;
    if (chunk.length > 0) {
      std::string bad_data = png;
      bad_data[chunk.data()] = static_cast<char>(bad_data[chunk.data()] ^ 0x40);
      EXPECT_FALSE(decode_png(bad_data)) << "data of " << chunk.type;
    }
  }
  for (const std::string_view junk : {std::string_view(), std::string_view("not a png at all")}) {
    EXPECT_FALSE(decode_png(junk));
  }
}

TEST(Png, DecodeRefusesImagesOverItsLimits) {
  const std::string png = encoded(20, 10);
  struct Case {
    PngLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {{19, 100, 1 << 20}, "larger than 19x100"},
      {{100, 9, 1 << 20}, "larger than 100x9"},
      {{100, 100, 20 * 10 * 4 - 1}, "needs 800 bytes, more than 799"},
  };
  for (const auto& c : cases) {
    auto image = decode_png(png, c.limits);
    ASSERT_FALSE(image) << c.error;
    EXPECT_THAT(image.error(), HasSubstr(c.error));
  }
  EXPECT_TRUE(decode_png(png, {20, 10, 20 * 10 * 4}));

  // A header that claims a huge picture is refused before anything that size is made.
  for (const auto& [width, height] : {std::pair{100'000U, 100'000U}, std::pair{8192U, 8192U}}) {
    auto image = decode_png(claiming_size(png, width, height));
    ASSERT_FALSE(image) << width << "x" << height;
    EXPECT_THAT(image.error(), HasSubstr(width > 8192 ? "larger than 8192x8192" : "more than 134217728"));
  }
}

}  // namespace
}  // namespace platform
