/*
 * Tests the PNG encoder and decoder. Each encode_png result is decoded back and compared with its
 * source pixels, then taken apart by small helpers that walk the chunk list, recompute chunk CRCs
 * and inflate the IDAT data with libdeflate to read each row's filter byte. The synthetic pictures
 * come from seeded generators, so every run encodes identical bytes; one real screenshot is read
 * from the source tree. Truncated, damaged, oversized and hand-assembled files check that
 * decode_png refuses them with specific messages. A reuse test compares encodes made after
 * release_png_encoder, and across threads, with fresh ones.
 */
#include "platform/png.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <spng.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using ::testing::HasSubstr;

// Every byte value in every channel, alpha included, with flat runs between.
std::vector<std::uint8_t> test_pixels(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  // A fixed seed means the same size always gives the same bytes, so encodes can be compared
  // between runs.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // The state advances for every byte, flat or not, so a flat row does not shift the values of
    // the rows after it.
    state = state * 1103515245U + 12345U;
    // Pixel rows 0, 3, 6 and so on are flat: with width 7, bytes 0 to 27 form row 0 and are all
    // 200.
    const bool flat = (i / 4 / width) % 3 == 0;
    rgba[i] = flat ? std::uint8_t{200} : static_cast<std::uint8_t>(state >> 24);
  }
  return rgba;
}

std::string encoded(std::uint32_t width, std::uint32_t height) {
  auto png = encode_png(test_pixels(width, height), width, height);
  // EXPECT rather than ASSERT because the helper returns a value; on failure the empty string
  // makes the later checks fail instead.
  EXPECT_TRUE(png) << png.error();
  return png.value_or("");
}

std::uint32_t crc32(std::string_view bytes) {
  // Bitwise CRC-32 as PNG chunks carry it: start at all ones, shift out one bit at a time, and
  // invert at the end.
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  // Big-endian, as PNG stores integers: byte at+0 gets bits 31 to 24. `s` must already hold at+4
  // bytes.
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
  // The data follows the 4-byte length and the 4-byte type.
  [[nodiscard]] std::size_t data() const { return offset + 8; }
  [[nodiscard]] std::size_t crc() const { return offset + 8 + length; }
};

std::vector<Chunk> chunks(std::string_view png) {
  std::vector<Chunk> out;
  // Starts past the 8-byte signature. Each chunk takes 12 bytes besides its data (length, type,
  // CRC), so a tail shorter than that ends the walk.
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
  // The CRC covers type and data but not the length, hence offset + 4 and 4 + length bytes.
  put_be32(png, ihdr.crc(), crc32(std::string_view(png).substr(ihdr.offset + 4, 4 + ihdr.length)));
  return png;
}

struct Picture {
  const char* name;
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> rgba;
};

std::uint32_t next(std::uint32_t& state) {
  state = state * 1664525U + 1013904223U;
  // Each call advances the caller's state, so calls in a fixed order give a fixed sequence.
  return state >> 8;
}

Picture painted(const char* name, std::uint32_t width, std::uint32_t height,
                const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& pixel) {
  Picture p{name, width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto rgba = pixel(x, y);
      // Row-major RGBA: pixel (x, y) starts at (y*width + x)*4, e.g. (2, 1) in a 3-wide picture
      // starts at byte 20.
      const auto at = static_cast<std::ptrdiff_t>((std::size_t{y} * width + x) * 4);
      std::copy(rgba.begin(), rgba.end(), p.rgba.begin() + at);
    }
  }
  return p;
}

std::uint8_t byte(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

// Random bytes in every channel, alpha too: nothing for the compressor to find.
Picture noise(std::uint32_t width, std::uint32_t height) {
  // Seeded from the size, so each size gets its own noise; 3x1 seeds 94.
  std::uint32_t state = width * 31 + height;
  return painted("noise", width, height, [&state](std::uint32_t, std::uint32_t) {
    // Elements of a braced list are evaluated left to right, so the four calls fill R, G, B, A in
    // a fixed order.
    return std::array{byte(next(state)), byte(next(state)), byte(next(state)), byte(next(state))};
  });
}

// A screen: flat panels, lines of anti-aliased glyphs (a dozen shapes, each drawn the same
// wherever it appears), a button.
Picture screen(std::uint32_t width, std::uint32_t height) {
  return painted("screen", width, height, [](std::uint32_t x, std::uint32_t y) {
    constexpr std::array<std::uint8_t, 4> kSidebar{31, 41, 55, 255};
    constexpr std::array<std::uint8_t, 4> kToolbar{255, 255, 255, 255};
    constexpr std::array<std::uint8_t, 4> kPage{243, 244, 246, 255};
    constexpr std::array<std::uint8_t, 4> kButton{37, 99, 235, 255};
    // Tested in order: the sidebar covers the full height, the toolbar lies only to its right, and
    // the button sits in the page area.
    if (x < 260) return kSidebar;
    if (y < 40) return kToolbar;
    if (y >= 500 && y < 540 && x >= 300 && x < 600) return kButton;
    // Text lines are 22 pixels tall and glyph cells 7 wide; rows 14 to 21 of each line are blank
    // page.
    const std::uint32_t line = y % 22;
    const std::uint32_t cell = x % 7;
    if (line >= 14) return kPage;
    // The glyph index depends only on the cell's column and line number, and the shading below
    // only on glyph, cell and row. Equal indices therefore draw identical pixels.
    const std::uint32_t glyph = (((x / 7) * 2654435761U + (y / 22) * 40503U) >> 20) % 12;
    const std::uint32_t bits = 0x9E3779B9U * (glyph + 1);
    const std::uint32_t level = (bits >> ((cell * 5 + line * 3) % 29)) & 7U;
    // Levels 0 to 2 are background; levels 3 to 7 give inks 159 down to 47, in steps of 28.
    if (level < 3) return kPage;
    const auto ink = static_cast<std::uint8_t>(243 - level * 28);  // anti-aliased: many greys
    return std::array<std::uint8_t, 4>{ink, ink, ink, 255};
  });
}

// Lines of text as GTK draws them (a crop of a real screenshot): their glyphs repeat exactly,
// which NONE keeps and SUB blurs into differences with each glyph's neighbour.
Picture real_text() {
  const char* root = std::getenv("VELOTRA_SOURCE_DIR");
  // Without the variable, the path is taken relative to the working directory.
  const std::string path = std::string(root != nullptr ? root : ".") + "/libs/platform/testdata/ui-text.png";
  std::ifstream in(path, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = decode_png(png);
  // An empty string means the file could not be read at all, told apart from a decode error.
  EXPECT_TRUE(image) << "ui-text.png: " << (png.empty() ? "cannot read (VELOTRA_SOURCE_DIR?)" : image.error());
  // A 0x0 picture lets the caller go on; encoding it then fails with "invalid image size 0x0".
  if (!image) return Picture{"text", 0, 0, {}};
  return Picture{"text", image->width, image->height, std::move(image->rgba)};
}

// A photo: smooth colour fields under sensor grain.
Picture photo(std::uint32_t width, std::uint32_t height) {
  std::uint32_t state = 7;
  return painted("photo", width, height, [&state, width, height](std::uint32_t x, std::uint32_t y) {
    // Grain comes from one state shared over the whole picture and taken pixel by pixel in row
    // order, so a given size always gives the same photo.
    const std::uint32_t grain = next(state) % 7;
    return std::array{byte(x * 200 / width + grain), byte(y * 180 / height + grain),
                      byte(255 - x * 120 / width - y * 60 / height + grain), std::uint8_t{255}};
  });
}

std::vector<Picture> pictures() {
  std::vector<Picture> out;
  // The cases run from one pixel, one row and one column up to 1920x1080.
  out.push_back(painted("one pixel", 1, 1, [](std::uint32_t, std::uint32_t) {
    return std::array<std::uint8_t, 4>{9, 8, 7, 6};
  }));
  out.push_back(noise(3, 1));
  out.push_back(noise(1, 5));
  out.push_back(Picture{"flat runs", 7, 5, test_pixels(7, 5)});
  out.push_back(Picture{"flat runs", 130, 41, test_pixels(130, 41)});
  out.push_back(noise(333, 97));
  // Large enough for several IDAT chunks.
  out.push_back(noise(1024, 700));
  out.push_back(painted("flat", 640, 480, [](std::uint32_t, std::uint32_t) {
    return std::array<std::uint8_t, 4>{200, 100, 50, 255};
  }));
  out.push_back(painted("gradients", 257, 129, [](std::uint32_t x, std::uint32_t y) {
    return std::array{byte(x), byte(y * 2), byte(x + y), byte(255 - y)};
  }));
  out.push_back(screen(1920, 1080));
  out.push_back(photo(1920, 1080));
  return out;
}

// The scanlines a PNG's IDAT chunks inflate to.
std::string scanlines(std::string_view png) {
  std::string zlib;
  for (const Chunk& c : chunks(png)) {
    // The IDAT payloads are joined in order; together they form one zlib stream, however it was
    // split.
    if (c.type == "IDAT") zlib += png.substr(c.data(), c.length);
  }
  // Width and height are the first IHDR fields: 8 signature, 4 length and 4 type bytes put the
  // width at 16 and the height at 20.
  const std::uint32_t width = be32(png, 16);
  const std::uint32_t height = be32(png, 20);
  // Each scanline is one filter byte plus 4 bytes per pixel, so 7x5 inflates to 29*5 = 145 bytes.
  std::string rows((std::size_t{width} * 4 + 1) * height, '\0');
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // With a null length pointer, libdeflate reports success only when the stream fills the buffer
  // exactly, so a size mismatch also fails the check.
  const auto result = libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), rows.data(), rows.size(), nullptr);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  return rows;
}

std::set<int> row_filters(std::string_view png) {
  const std::string rows = scanlines(png);
  const std::size_t row_bytes = std::size_t{be32(png, 16)} * 4 + 1;
  std::set<int> filters;
  // The first byte of each scanline is its filter type; the set gathers the distinct ones.
  for (std::size_t at = 0; at < rows.size(); at += row_bytes) filters.insert(static_cast<std::uint8_t>(rows[at]));
  return filters;
}

TEST(Png, EncodeThenDecodeGivesThePixelsBack) {
  for (const Picture& p : pictures()) {
    SCOPED_TRACE(::testing::Message() << p.name << " " << p.width << "x" << p.height);
    auto png = encode_png(p.rgba, p.width, p.height);
    ASSERT_TRUE(png) << png.error();
    auto image = decode_png(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, p.width);
    EXPECT_EQ(image->height, p.height);
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing millions of bytes on a
    // mismatch.
    EXPECT_TRUE(image->rgba == p.rgba);

    // 8-bit RGBA, not interlaced; the pixel data in IDAT chunks between IHDR and IEND.
    const auto list = chunks(*png);
    ASSERT_GE(list.size(), 3U);
    EXPECT_EQ(list.front().type, "IHDR");
    // data()+8 skips width and height. The next five bytes are bit depth 8, colour type 6,
    // compression, filter method and interlace, the last three all 0.
    EXPECT_EQ(png->substr(list.front().data() + 8, 5), std::string("\x08\x06\0\0\0", 5));
    EXPECT_EQ(list.back().type, "IEND");
    for (std::size_t i = 1; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].type, "IDAT");
    // IEND, 12 bytes with no data, must end exactly at the end of the file, with no trailing
    // bytes.
    EXPECT_EQ(list.back().offset + 12, png->size());
  }
}

TEST(Png, EachImageGetsTheFilterThatSuitsIt) {
  static constexpr std::array<std::uint8_t, 4> kFlatColour{1, 2, 3, 255};
  struct Case {
    Picture picture;
    int filter;  // 0 none, 1 sub
  };
  const Case cases[] = {
      {real_text(), 0},
      {photo(1920, 1080), 1},
      {photo(640, 12), 1},  // small enough to be sampled whole
      {painted("flat", 300, 200, [](std::uint32_t, std::uint32_t) { return kFlatColour; }), 0},
  };
  for (const Case& c : cases) {
    auto png = encode_png(c.picture.rgba, c.picture.width, c.picture.height);
    ASSERT_TRUE(png) << png.error();
    // A one-element set: every scanline of the image must carry that same filter.
    EXPECT_EQ(row_filters(*png), std::set<int>{c.filter}) << c.picture.name << " " << c.picture.width;
  }
}

TEST(Png, KeptBuffersGiveTheBytesOfFreshOnes) {
  // Sizes up and down, so that a buffer is reused both larger than needed and grown.
  std::vector<Picture> sequence;
  sequence.push_back(photo(640, 360));
  sequence.push_back(noise(33, 7));
  sequence.push_back(screen(800, 600));
  sequence.push_back(noise(1, 1));
  sequence.push_back(photo(640, 360));
  std::vector<std::string> fresh;
  for (const Picture& p : sequence) {
    // Releasing before each encode makes every reference come from a fresh encoder state.
    release_png_encoder();
    auto png = encode_png(p.rgba, p.width, p.height);
    ASSERT_TRUE(png) << png.error();
    fresh.push_back(*png);
  }
  release_png_encoder();

  // Encodes every picture, starting at `first` and wrapping, and files each under its own index so
  // the orders compare. An error is stored as its message. With first 3 the order is 3, 4, 0, 1,
  // 2.
  const auto encode_all = [&sequence](std::size_t first) {
    std::vector<std::string> out(sequence.size());
    for (std::size_t k = 0; k < sequence.size(); ++k) {
      const std::size_t i = (first + k) % sequence.size();
      auto png = encode_png(sequence[i].rgba, sequence[i].width, sequence[i].height);
      out[i] = png ? *png : png.error();
    }
    return out;
  };
  EXPECT_TRUE(encode_all(0) == fresh);
  // Starting at 3 puts the 1x1 frame right before the 640x360 photo, so a kept buffer must grow.
  EXPECT_TRUE(encode_all(3) == fresh);
  std::vector<std::vector<std::string>> by_thread(3);
  {
    // The jthreads join when this block ends, before by_thread is read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < by_thread.size(); ++t) {
      threads.emplace_back([&, t] {
        by_thread[t] = encode_all(t);
        release_png_encoder();
        // Thread 1 encodes the whole sequence again after releasing, from a different start.
        if (t == 1) by_thread[t] = encode_all(t + 1);
      });
    }
  }
  for (const auto& got : by_thread) EXPECT_TRUE(got == fresh);
  release_png_encoder();

  // An encoder of its own, its frames encoded by one thread after another, as a device
  // session's steps are on the command threads; released halfway.
  PngEncoder session;
  std::vector<std::string> handed(sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    // Released before the third frame, the 800x600 screen, so the later frames rebuild what the
    // session kept.
    if (i == 2) session.release();
    // Each frame runs on a new thread that is joined at once, so the session is used by one thread
    // at a time.
    std::jthread([&, i] {
      auto png = session.encode(sequence[i].rgba, sequence[i].width, sequence[i].height);
      handed[i] = png ? *png : png.error();
    }).join();
  }
  EXPECT_TRUE(handed == fresh);
}

TEST(Png, EncodeRefusesPixelsThatDoNotFitTheSize) {
  const auto pixels = test_pixels(4, 4);
  // The 4x4 test pixels are 64 bytes, while a 4x3 RGBA image needs 48.
  EXPECT_THAT(encode_png(pixels, 4, 3).error(), HasSubstr("64 bytes of pixels for a 4x3 RGBA image"));
  EXPECT_THAT(encode_png({}, 0, 0).error(), HasSubstr("invalid image size 0x0"));
}

TEST(Png, DecodesPixelsWithoutAlphaAsOpaque) {
  const std::array<std::uint8_t, 2 * 2 * 3> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // libspng builds a 2x2 RGB file, colour type 2, which encode_png's RGBA output does not cover.
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{2, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  ASSERT_EQ(spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1), 0);
  ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  ASSERT_EQ(spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t length = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(ctx, &length, &error);
  const std::string png(static_cast<const char*>(buffer), length);
  // The buffer from spng_get_png_buffer belongs to the caller, who frees it.
  std::free(buffer);
  spng_ctx_free(ctx);

  auto image = decode_png(png);
  ASSERT_TRUE(image) << image.error();
  // Each RGB triple gains an alpha of 255.
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
}

TEST(Png, DecodeRefusesEveryTruncation) {
  const std::string png = encoded(7, 5);
  // Every prefix, from empty up to one byte short, must be refused.
  for (std::size_t cut = 0; cut < png.size(); ++cut) {
    EXPECT_FALSE(decode_png(std::string_view(png).substr(0, cut))) << "cut at " << cut << " of " << png.size();
  }
}

TEST(Png, DecodeRefusesADamagedChunk) {
  const std::string png = encoded(7, 5);
  for (const Chunk& chunk : chunks(png)) {
    std::string bad_crc = png;
    // Flipping one bit of the stored CRC must be caught for every chunk, IEND included.
    bad_crc[chunk.crc()] = static_cast<char>(bad_crc[chunk.crc()] ^ 0x01);
    EXPECT_FALSE(decode_png(bad_crc)) << "CRC of " << chunk.type;
    // IEND has no data, so only its CRC can be damaged.
    if (chunk.length > 0) {
      std::string bad_data = png;
      // The CRC is left unchanged, so it no longer matches the altered data.
      bad_data[chunk.data()] = static_cast<char>(bad_data[chunk.data()] ^ 0x40);
      EXPECT_FALSE(decode_png(bad_data)) << "data of " << chunk.type;
    }
  }
  for (const std::string_view junk : {std::string_view(), std::string_view("not a png at all")}) {
    EXPECT_FALSE(decode_png(junk));
  }
}

// A file put together from its chunks, each CRC made right.
std::string assembled(const std::vector<std::pair<std::string, std::string>>& parts) {
  // The fixed 8-byte PNG signature comes first.
  std::string out = "\x89PNG\r\n\x1a\n";
  for (const auto& [type, data] : parts) {
    std::string chunk(4, '\0');
    // The length counts only the data, not the type or the CRC.
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    chunk += type + data + std::string(4, '\0');
    put_be32(chunk, chunk.size() - 4, crc32(std::string_view(chunk).substr(4, 4 + data.size())));
    out += chunk;
  }
  return out;
}

std::string zlib_of(std::string_view raw) {
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(6),
                                                                                   libdeflate_free_compressor);
  std::string out(libdeflate_zlib_compress_bound(c.get(), raw.size()), '\0');
  // Shrinks the bound-sized buffer to the bytes actually written.
  out.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
  return out;
}

// libspng stops once it has the pixels, and lets some damage pass after them; the file must be
// whole all the same, for the grey and palette forms as for our own RGBA.
TEST(Png, DecodeRefusesDamageAfterThePixels) {
  struct Form {
    const char* name;
    std::uint8_t color;
    std::string palette;
  };
  // Colour types 0 (grey, one byte per pixel), 3 (palette: one index byte, and 256 entries so
  // every index is valid) and 6 (RGBA, four bytes per pixel).
  const Form forms[] = {{"grey", 0, ""}, {"palette", 3, std::string(3 * 256, '\x7f')}, {"RGBA", 6, ""}};
  for (const Form& form : forms) {
    const std::size_t channels = form.color == 6 ? 4 : 1;
    std::string header(13, '\0');
    // A 6x4 image at bit depth 8; the last three header bytes stay 0.
    put_be32(header, 0, 6);
    put_be32(header, 4, 4);
    header[8] = 8;
    header[9] = static_cast<char>(form.color);
    std::string rows;
    for (std::size_t y = 0; y < 4; ++y) {
      rows += static_cast<char>(y % 5);  // every filter
      for (std::size_t x = 0; x < 6 * channels; ++x) rows += static_cast<char>(x * 37 + y);
    }
    // Builds IHDR, then PLTE when the form has a palette, then IDAT, an optional vpAg chunk and
    // IEND, each with a correct CRC.
    const auto file = [&](std::string stream, std::string after = "", std::string iend = "") {
      std::vector<std::pair<std::string, std::string>> parts{{"IHDR", header}};
      if (!form.palette.empty()) parts.emplace_back("PLTE", form.palette);
      parts.emplace_back("IDAT", std::move(stream));
      if (!after.empty()) parts.emplace_back("vpAg", std::move(after));
      parts.emplace_back("IEND", std::move(iend));
      return assembled(parts);
    };
    std::string bad_after = file(zlib_of(rows), "x");
    // IEND takes the last 12 bytes, so the byte just before it is the last byte of vpAg's CRC.
    bad_after[bad_after.size() - 12 - 1] ^= 1;
    // Each case does its damage once the pixels are complete: bytes after the zlib stream, one
    // inflated byte more than the 4 rows hold, or a bad CRC on a chunk after IDAT.
    const std::pair<std::string, std::string> cases[] = {
        {file(zlib_of(rows) + "junk"), "png decode: extra bytes after the image data stream"},
        {file(zlib_of(rows + '\0')), "png decode: image data is longer than the image"},
        {bad_after, "png decode: damaged vpAg chunk (bad CRC)"},
    };
    // The undamaged file must decode, so each refusal below comes from its damage alone.
    ASSERT_TRUE(decode_png(file(zlib_of(rows)))) << form.name;
    for (const auto& [png, error] : cases) {
      auto image = decode_png(png);
      ASSERT_FALSE(image) << form.name << ": " << error;
      EXPECT_EQ(image.error(), error) << form.name;
    }
  }
}

TEST(Png, DecodeRefusesImagesOverItsLimits) {
  // A 20x10 RGBA image needs 20*10*4 = 800 bytes.
  const std::string png = encoded(20, 10);
  struct Case {
    PngLimits limits;
    const char* error;
  };
  // Limits are width, height and bytes; each case sets one of them just below what the image
  // needs.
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
  // Limits equal to the image's size and byte count pass, so they are inclusive.
  EXPECT_TRUE(decode_png(png, {20, 10, 20 * 10 * 4}));

  // A header that claims a huge picture is refused before anything that size is made.
  for (const auto& [width, height] : {std::pair{100'000U, 100'000U}, std::pair{8192U, 8192U}}) {
    // The CRC is made to match, so only the size checks can refuse the file.
    auto image = decode_png(claiming_size(png, width, height));
    ASSERT_FALSE(image) << width << "x" << height;
    // 100000x100000 exceeds the default 8192x8192 dimensions; 8192x8192 passes them but is refused
    // on the byte limit.
    EXPECT_THAT(image.error(), HasSubstr(width > 8192 ? "larger than 8192x8192" : "more than 134217728"));
  }
}

}  // namespace
}  // namespace platform
