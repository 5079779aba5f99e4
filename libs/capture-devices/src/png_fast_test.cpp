// The fast PNG path against libspng and against the samples the file was made from.

#include <libdeflate.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "capture_devices/test_support.hpp"
#include "png_fast.hpp"

namespace capture_devices {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One chunk as the tests build it: `png_of` adds the length and CRC, so any type or data, valid or
// not, can be written.
struct Chunk {
  std::string type;
  std::string data;
};

// Four bytes, most significant first, the order PNG uses for lengths, CRCs and IHDR fields: 13
// gives "\0\0\0\r".
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Each chunk is written as its data's length, type and data, then a CRC-32 over type and data
// only, the length left out.
std::string png_of(const std::vector<Chunk>& chunks) {
  std::string out = "\x89PNG\r\n\x1a\n";
  for (const Chunk& c : chunks) {
    const std::string typed = c.type + c.data;
    out +=
        be32(static_cast<std::uint32_t>(c.data.size())) + typed + be32(libdeflate_crc32(0, typed.data(), typed.size()));
  }
  return out;
}

// The 13 bytes of IHDR data; the compression and filter bytes are always 0, while depth and
// interlace can be set so that other forms reach libspng.
std::string ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t color, std::uint8_t depth = 8,
                 std::uint8_t interlace = 0) {
  return be32(w) + be32(h) +
         std::string{static_cast<char>(depth), static_cast<char>(color), 0, 0, static_cast<char>(interlace)};
}

// Compressed at level 6 into a buffer of libdeflate's bound, then cut to the length actually
// written.
std::string zlib(std::string_view raw) {
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(6),
                                                                                   libdeflate_free_compressor);
  std::string out(libdeflate_zlib_compress_bound(c.get(), raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c.get(), raw.data(), raw.size(), out.data(), out.size()));
  return out;
}

// Scalar Paeth by the format's rule: ties go to a, then b, the order `PredictPaeth` must match.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Packed rows without filter bytes, 8 bits a sample.
struct Image {
  std::uint32_t width, height;
  std::size_t channels;
  Bytes samples;  // rows of `channels` bytes a pixel
};

// Noise, so that every predictor's choice matters, with flat runs for the Paeth ties.
Image noise(std::uint32_t w, std::uint32_t h, std::size_t channels) {
  // The state is seeded from width and height, so each image size gets different noise.
  Image image{w, h, channels, Bytes(std::size_t{w} * h * channels)};
  std::uint32_t state = w * 7919U + h;
  for (std::size_t i = 0; i < image.samples.size(); ++i) {
    // A linear congruential step; only the top byte of the state is used as a sample.
    state = state * 1664525U + 1013904223U;
    // Every third run of 16 bytes is a flat 200, so neighbours a, b and c are often equal and
    // Paeth's tie rules are tested.
    image.samples[i] = (i / 16) % 3 == 0 ? 200 : static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

// Row y filtered with filters[y % size]; a byte over 4 is written as it is, the row unfiltered.
std::string filtered_rows(const Image& image, std::string_view filters) {
  const std::size_t stride = image.width * image.channels;
  // At depth 8 the left neighbour is one pixel back, `channels` bytes.
  const std::size_t bpp = image.channels;
  std::string out;
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = &image.samples[y * stride];
    // No row above the first, so b and c read 0 there, as the format specifies.
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    // Filter digits are characters; '5' becomes byte 5, written as the filter byte while the row
    // itself is stored unfiltered (predicted 0).
    const auto filter = static_cast<std::uint8_t>(filters[y % filters.size()] - '0');
    out += static_cast<char>(filter);
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = up != nullptr && i >= bpp ? up[i - bpp] : 0;
      // Average takes the floor of (a + b) / 2 on non-negative ints, the value `PredictAverage`
      // corrects pavgb to.
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? paeth(a, b, c)
                                          : 0;
      // The subtraction wraps modulo 256 on conversion to char, which the decoder's byte additions
      // undo.
      out += static_cast<char>(row[i] - predicted);
    }
  }
  return out;
}

// IHDR, the stream in IDAT pieces of `piece` bytes (0: one), and IEND.
std::vector<Chunk> chunks_of(const Image& image, std::string_view stream, std::size_t piece = 0) {
  // Colour type 6 for RGBA, 2 for RGB.
  std::vector<Chunk> chunks{{"IHDR", ihdr(image.width, image.height, image.channels == 4 ? 6 : 2)}};
  // With `piece` 0 the whole stream goes into one IDAT; `substr` clamps the last piece, so 25
  // bytes in pieces of 10 give 10, 10 and 5. An empty stream gives no IDAT at all.
  const std::size_t step = piece == 0 ? stream.size() : piece;
  for (std::size_t at = 0; at < stream.size(); at += step)
    chunks.push_back({"IDAT", std::string(stream.substr(at, step))});
  chunks.push_back({"IEND", ""});
  return chunks;
}

// The expected decode: samples as they are, with alpha 255 after each RGB pixel.
Bytes as_rgba(const Image& image) {
  Bytes out;
  for (std::size_t i = 0; i < image.samples.size(); i += image.channels) {
    out.insert(out.end(), &image.samples[i], &image.samples[i] + image.channels);
    if (image.channels == 3) out.push_back(255);
  }
  return out;
}

// Each case must be taken and decoded by the fast path, then equal both libspng's output and the
// source samples, so a fault the two decoders share still shows.
TEST(DecodePngFast, MatchesLibspngForEveryFilterAndSplit) {
  struct Case {
    std::uint32_t width, height;
    std::size_t channels;
    std::string_view filters;
    std::size_t piece;
  };
  // Sizes cover 1 x 1, one-byte IDAT pieces, every filter in turn, and RGBA widths that are not a
  // multiple of four pixels: width 5 gives 20 bytes, one 16-byte block of `unfilter_up_rgba` and a
  // 4-byte tail.
  const Case cases[] = {
      {1, 1, 4, "4", 0},     {1, 1, 3, "3", 0},
      {7, 5, 3, "01234", 1}, {5, 7, 4, "43210", 13},
      {33, 10, 3, "3", 0},   {64, 9, 4, "2413", 100},
      {1, 6, 4, "01234", 2}, {255, 3, 3, "4", 4096},
      {2, 2, 4, "1", 7},     {300, 40, 4, "0123443210", 8192},
  };
  for (const auto& c : cases) {
    // A label of width, height, channels, piece and filters for the failure messages.
    const std::string what =
        ::testing::PrintToString(std::vector<std::size_t>{c.width, c.height, c.channels, c.piece}) + " filters " +
        std::string(c.filters);
    const Image image = noise(c.width, c.height, c.channels);
    const std::string png = png_of(chunks_of(image, zlib(filtered_rows(image, c.filters)), c.piece));
    auto fast = detail::decode_png_fast(png);
    // An empty optional means the file was handed to libspng, which these forms must never be.
    ASSERT_TRUE(fast) << what << ": left to libspng";
    ASSERT_TRUE(*fast) << what << ": " << fast->error().display_text();
    auto general = detail::decode_png_general(png);
    ASSERT_TRUE(general) << what << ": " << general.error().display_text();
    EXPECT_EQ((*fast)->width, c.width) << what;
    EXPECT_EQ((*fast)->height, c.height) << what;
    EXPECT_EQ((*fast)->rgba, general->rgba) << what;
    EXPECT_EQ((*fast)->rgba, as_rgba(image)) << what;
  }
}

// Chunks libspng has rules for are judged by libspng, before the image data through our path,
// after it by handing the file over; either way both paths agree (libspng drops a malformed
// ancillary chunk rather than the file).
TEST(DecodePngFast, AgreesWithLibspngOnChunksItChecks) {
  // A 3 x 2 RGB image, every row unfiltered.
  const Image rgb = noise(3, 2, 3);
  const std::string stream = zlib(filtered_rows(rgb, "0"));
  // Index 1 puts the extra chunk right after IHDR, before the image data; index 2 puts it after
  // the single IDAT.
  const auto with = [&](std::size_t at, Chunk extra) {
    std::vector<Chunk> chunks = chunks_of(rgb, stream);
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
    return png_of(chunks);
  };
  // Keeps the chunks and swaps only the IHDR data, so the rows no longer fit the header.
  const auto header = [&](std::string ihdr_data) {
    std::vector<Chunk> chunks = chunks_of(rgb, stream);
    chunks[0].data = std::move(ihdr_data);
    return png_of(chunks);
  };
  struct Case {
    const char* what;
    std::string png;
    bool fast;
    bool decodes;
  };
  // `fast` is whether `decode_png_fast` takes the file, `decodes` is libspng's verdict. tEXt after
  // IDAT is one of libspng's checked chunks and PLTE is critical, so both are handed over; the
  // 16-bit and grey files hold 19 and 3 filtered bytes, one row each.
  const Case cases[] = {
      {"sRGB", with(1, {"sRGB", std::string(1, '\0')}), true, true},
      {"sRGB intent out of range", with(1, {"sRGB", "\x09"}), true, true},
      {"gAMA", with(1, {"gAMA", be32(45455)}), true, true},
      {"gAMA of zero", with(1, {"gAMA", be32(0)}), true, true},
      {"RGB tRNS stays opaque", with(1, {"tRNS", std::string("\0\1\0\2\0\3", 6)}), true, true},
      {"tRNS of a grey image's size", with(1, {"tRNS", std::string(2, '\0')}), true, true},
      {"a private chunk is skipped", with(2, {"vpAg", "anything"}), true, true},
      {"text after the image data", with(2, {"tEXt", std::string("Software\0x", 10)}), false, true},
      {"suggested palette", with(1, {"PLTE", "\1\2\3"}), false, true},
      {"16-bit", png_of({{"IHDR", ihdr(3, 1, 2, 16)}, {"IDAT", zlib(std::string(19, '\1'))}, {"IEND", ""}}), false,
       true},
      {"interlaced", header(ihdr(3, 2, 2, 8, 1)), false, false},
      {"palette",
       png_of({{"IHDR", ihdr(1, 1, 3)}, {"PLTE", "\1\2\3"}, {"IDAT", zlib(std::string(2, '\0'))}, {"IEND", ""}}), false,
       true},
      {"grey", png_of({{"IHDR", ihdr(2, 1, 0)}, {"IDAT", zlib(std::string("\0\7\x9", 3))}, {"IEND", ""}}), false, true},
  };
  for (const auto& c : cases) {
    auto general = detail::decode_png_general(c.png);
    EXPECT_EQ(bool(general), c.decodes) << c.what;
    auto fast = detail::decode_png_fast(c.png);
    // If the fast path takes a file it must give libspng's result, down to the same error.
    ASSERT_EQ(fast.has_value(), c.fast) << c.what;
    if (!fast) continue;
    ASSERT_EQ(bool(*fast), bool(general)) << c.what;
    if (general) {
      EXPECT_EQ((*fast)->rgba, general->rgba) << c.what;
    } else {
      EXPECT_EQ(fast->error(), general.error()) << c.what;
    }
  }
}

// Refusals go through `decode_png` and are compared to an exact kind and detail text.
TEST(DecodePngFast, RefusesDamagedFiles) {
  const Image image = noise(6, 4, 4);
  const std::string rows = filtered_rows(image, "01234");
  const std::string stream = zlib(rows);
  // Ten-byte IDAT pieces, so a file has several image data chunks to walk.
  const std::string good = png_of(chunks_of(image, stream, 10));
  const auto chunks = [&](std::string_view s, std::size_t piece = 10) { return chunks_of(image, s, piece); };
  const auto without_last = [](std::vector<Chunk> c) {
    c.pop_back();
    return c;
  };
  const auto inserted = [](std::vector<Chunk> c, std::size_t at, Chunk extra) {
    c.insert(c.begin() + static_cast<std::ptrdiff_t>(std::min(at, c.size())), std::move(extra));
    return c;
  };
  std::string bad_idat_crc = good;
  // The signature and IHDR chunk take 33 bytes, and the first IDAT's 4-byte length, 4-byte type
  // and 10 data bytes come before its CRC.
  bad_idat_crc[33 + 8 + 10] ^= 1;  // the first IDAT's checksum
  std::string bad_adler = stream;
  bad_adler.back() ^= 1;
  std::string bad_filter = rows;
  // A 6 x 4 RGBA row is 1 + 24 = 25 bytes, so of the 100 filtered bytes, byte 50 opens row 2.
  bad_filter[rows.size() / 4 * 2] = 5;  // row 2's filter byte

  struct Case {
    const char* what;
    std::string png;
    std::string_view detail;
  };
  // The cap case works out as 25 x 4 = 100 filtered bytes, 100 + 50 + 4096 = 4246, which the 5000
  // extra bytes pass; the two limit cases have no IDAT, so they show that size is judged from the
  // header before the chunks are walked.
  const Case cases[] = {
      {"damaged IDAT checksum", bad_idat_crc, "damaged IDAT chunk (bad CRC)"},
      {"damaged checksum of a skipped chunk",
       [&] {
         std::string png = png_of(inserted(chunks(stream), 1, {"vpAg", "x"}));
         // The vpAg chunk starts at byte 33; with one data byte its CRC ends at 33 + 12, the byte
         // flipped.
         png[33 + 12] ^= 1;
         return png;
       }(),
       "damaged vpAg chunk (bad CRC)"},
      {"cut inside IDAT", good.substr(0, 33 + 12 + 5), "file is cut off inside a chunk"},
      {"no IEND", png_of(without_last(chunks(stream))), "file is cut off before IEND"},
      {"IEND with data", png_of(inserted(without_last(chunks(stream)), 99, {"IEND", "x"})), "IEND chunk has data"},
      {"no IDAT", png_of({{"IHDR", ihdr(6, 4, 6)}, {"IEND", ""}}), "no IDAT chunk"},
      {"IDAT chunks apart", png_of(inserted(chunks(stream), 2, {"vpAg", ""})), "IDAT chunks are not consecutive"},
      {"a digit in a chunk type", png_of(inserted(chunks(stream), 1, {"vp1g", ""})), "invalid chunk type"},
      {"second IHDR", png_of(inserted(chunks(stream), 1, {"IHDR", ihdr(6, 4, 6)})), "second IHDR chunk"},
      {"bytes after the zlib stream", png_of(chunks(stream + "junk")), "extra bytes after the image data stream"},
      {"adler-32 wrong", png_of(chunks(bad_adler)), "damaged image data"},
      {"a row short", png_of(chunks(zlib(rows.substr(0, rows.size() / 4 * 3)))), "image data ends before the last row"},
      {"a byte long", png_of(chunks(zlib(rows + '\0'))), "image data is longer than the image"},
      {"filter byte 5", png_of(chunks(zlib(bad_filter))), "unknown filter type 5 in row 2"},
      {"padded past the cap", png_of(chunks(stream + std::string(5000, '\0'), 0)),
       "more than 4246 bytes of image data for a 6 x 4 image"},
      {"over the width limit", png_of({{"IHDR", ihdr(8193, 1, 2)}, {"IEND", ""}}),
       "image is larger than 8192 x 8192 pixels"},
      {"over the pixel limit", png_of({{"IHDR", ihdr(8192, 4097, 6)}, {"IEND", ""}}),
       "8192 x 4097 image has more than 33554432 pixels"},
  };
  // The undamaged file must decode, so each refusal below comes from its damage alone.
  ASSERT_TRUE(decode_png(good));
  for (const auto& c : cases) {
    auto frame = decode_png(c.png);
    ASSERT_FALSE(frame) << c.what;
    EXPECT_EQ(frame.error(), (DeviceCaptureError{DeviceCaptureError::Kind::InvalidScreenshot, std::string(c.detail)}))
        << c.what;
  }
}

// Either path's result becomes one comparable string.
std::string verdict(const DeviceResult<DeviceFrame>& frame) {
  return frame ? std::string("decoded") : frame.error().display_text();
}

// Damage anywhere in the file, the image's end included, is refused in the same words whichever
// path takes the file: our own for 8-bit RGB and RGBA, libspng for every other form.
TEST(DecodePng, RefusesDamageAfterTheImageInEveryForm) {
  struct Form {
    const char* name;
    std::uint8_t color, depth, interlace;
    bool fast;
  };
  // Only 8-bit RGB and RGBA without interlacing are expected on the fast path.
  const Form forms[] = {
      {"palette", 3, 8, 0, false}, {"grey", 0, 8, 0, false},       {"grey+alpha", 4, 8, 0, false},
      {"16-bit", 2, 16, 0, false}, {"interlaced", 2, 8, 1, false}, {"8-bit RGB", 2, 8, 0, true},
      {"RGBA", 6, 8, 0, true},
  };
  // Five pixels leave partial Adam7 passes and a row width that is not a multiple of four.
  constexpr std::uint32_t kWidth = 5;
  constexpr std::uint32_t kHeight = 3;
  // Rows of noise, each with filter 0, by the header's form; interlaced, every Adam7 pass.
  const auto rows_of = [](const Form& form) {
    // Samples a pixel by colour type: 2 is RGB, 4 grey with alpha, 6 RGBA, and 0 and 3 one sample
    // each.
    const std::size_t channels = form.color == 2 ? 3 : form.color == 4 ? 2 : form.color == 6 ? 4 : 1;
    const auto pass_rows = [&](std::size_t w, std::size_t h, std::uint32_t seed) {
      // One noise row of ceil(w x channels x depth / 8) bytes: 16-bit RGB at 5 pixels gives (5 x 3
      // x 16 + 7) / 8 = 30.
      const Image noisy = noise(static_cast<std::uint32_t>((w * channels * form.depth + 7) / 8), 1, 1);
      std::string out;
      // A pass with no columns adds no rows, not even filter bytes, as Adam7 requires.
      for (std::size_t y = 0; w > 0 && y < h; ++y) {
        out += '\0';
        // Each row is the noise row shifted by its row and pass number, wrapping, so rows and
        // passes differ.
        for (const std::uint8_t b : noisy.samples) out += static_cast<char>(b + y + seed);
      }
      return out;
    };
    if (form.interlace == 0) return pass_rows(kWidth, kHeight, 0);
    // Per pass: first column, first row, column step, row step.
    const std::array<std::array<std::size_t, 4>, 7> adam7 = {
        {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
    std::string out;
    for (std::uint32_t pass = 0; pass < adam7.size(); ++pass) {
      const auto [x, y, dx, dy] = adam7[pass];
      // Pass 1 starts at column 4 with step 8, so width 5 gives (5 - 4 + 7) / 8 = 1 column; a pass
      // starting at row 4 gets no rows in a height of 3.
      const std::size_t w = kWidth > x ? (kWidth - x + dx - 1) / dx : 0;
      const std::size_t h = kHeight > y ? (kHeight - y + dy - 1) / dy : 0;
      out += pass_rows(w, h, pass);
    }
    return out;
  };
  // The stream is always split into two IDATs, so damage can sit on the last one; palette files
  // get a 256-entry PLTE, so every noise byte is a valid index.
  const auto file_of = [&](const Form& form, std::string_view stream, std::string_view iend = "", bool with_iend = true,
                           std::optional<Chunk> after_image = std::nullopt) {
    std::vector<Chunk> chunks{{"IHDR", ihdr(kWidth, kHeight, form.color, form.depth, form.interlace)}};
    if (form.color == 3) {
      std::string palette;
      for (int i = 0; i < 256; ++i)
        palette += {static_cast<char>(i), static_cast<char>(255 - i), static_cast<char>(i / 2)};
      chunks.push_back({"PLTE", palette});
    }
    const std::size_t half = stream.size() / 2;
    chunks.push_back({"IDAT", std::string(stream.substr(0, half))});
    chunks.push_back({"IDAT", std::string(stream.substr(half))});
    if (after_image) chunks.push_back(*after_image);
    if (with_iend) chunks.push_back({"IEND", std::string(iend)});
    return png_of(chunks);
  };
  // A file with one chunk's CRC flipped, counted back from the end of the file.
  const auto flipped = [](std::string png, std::size_t from_end) {
    png[png.size() - from_end] ^= 1;
    return png;
  };
  struct Damage {
    const char* what;
    std::function<std::string(const Form&, const std::string& rows)> png;
    std::string_view detail;  // empty: the file is whole
  };
  // An empty detail marks the whole file; every other case must be refused in exactly that detail
  // by each path that takes the file.
  const Damage damages[] = {
      {"none", [&](const Form& f, const std::string& r) { return file_of(f, zlib(r)); }, ""},
      {"bad CRC on the last IDAT",
       [&](const Form& f, const std::string& r) { return flipped(file_of(f, zlib(r)), 12 + 1); },
       "damaged IDAT chunk (bad CRC)"},
      {"no IEND", [&](const Form& f, const std::string& r) { return file_of(f, zlib(r), "", false); },
       "file is cut off before IEND"},
      {"IEND with data", [&](const Form& f, const std::string& r) { return file_of(f, zlib(r), "x"); },
       "IEND chunk has data"},
      {"bytes after the zlib stream", [&](const Form& f, const std::string& r) { return file_of(f, zlib(r) + "junk"); },
       "extra bytes after the image data stream"},
      {"a stream longer than the image",
       [&](const Form& f, const std::string& r) { return file_of(f, zlib(r + '\0')); },
       "image data is longer than the image"},
      {"bad CRC on IEND", [&](const Form& f, const std::string& r) { return flipped(file_of(f, zlib(r)), 1); },
       "damaged IEND chunk (bad CRC)"},
      {"cut inside IEND",
       [&](const Form& f, const std::string& r) {
         const std::string png = file_of(f, zlib(r));
         // Dropping the last four bytes removes IEND's CRC, leaving IEND incomplete.
         return png.substr(0, png.size() - 4);
       },
       "file is cut off before IEND"},
      {"bad CRC on a chunk after the image",
       [&](const Form& f, const std::string& r) {
         return flipped(file_of(f, zlib(r), "", true, Chunk{"vpAg", "after"}), 12 + 1);
       },
       "damaged vpAg chunk (bad CRC)"},
  };
  for (const Form& form : forms) {
    const std::string rows = rows_of(form);
    const std::string whole = file_of(form, zlib(rows));
    // libspng's decode of the undamaged file, the pixels every path must match in the undamaged
    // case.
    auto reference = detail::decode_png_general(whole);
    ASSERT_TRUE(reference) << form.name << ": " << reference.error().display_text();
    for (const Damage& damage : damages) {
      const std::string what = std::string(form.name) + ", " + damage.what;
      const std::string png = damage.png(form, rows);
      auto fast = detail::decode_png_fast(png);
      // Whether the fast path takes the file depends on the form alone, whatever the damage.
      ASSERT_EQ(fast.has_value(), form.fast) << what;
      auto general = detail::decode_png_general(png);
      auto frame = decode_png(png);
      if (damage.detail.empty()) {
        ASSERT_TRUE(general) << what << ": " << general.error().display_text();
        ASSERT_TRUE(frame) << what << ": " << frame.error().display_text();
        EXPECT_EQ(frame->rgba, reference->rgba) << what;
        if (fast) {
          EXPECT_EQ(verdict(*fast), "decoded") << what;
        }
        continue;
      }
      // `display_text` puts this prefix before the detail of an invalid screenshot.
      const std::string refused = "invalid screenshot: " + std::string(damage.detail);
      EXPECT_EQ(verdict(general), refused) << what;
      EXPECT_EQ(verdict(frame), refused) << what;
      if (fast) {
        EXPECT_EQ(verdict(*fast), refused) << what;
      }
    }
  }
}

}  // namespace
}  // namespace capture_devices
