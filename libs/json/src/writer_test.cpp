/*
 * Pins the writer's number layout, string escaping, compact and indented nesting, and streaming
 * through json::FileSink. Float cases fix the exact text at each edge of the fixed-notation range,
 * and a pseudo-random sweep checks that every finite text reads back to the same bits. The sink
 * test checks the streamed file's exact size and that the first write error comes back from
 * finish.
 */
#include "json/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// 1e15 is still written in full while 1e16 switches to exponent form; 0.00001 is the smallest
// fixed case and 1e-6 the first in exponent form. -0.0 keeps its sign and non-finite values become
// null.
TEST(FloatForm, ShortestRoundTripWithFixedLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1920.0, "1920.0"},
      {96.0, "96.0"},
      {1.2, "1.2"},
      {0.45, "0.45"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1440.0, "-1440.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-7"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::format_f64(c.value), c.text);
  }
}

TEST(FloatForm, EveryFiniteTextReadsBackExactly) {
  // A spread of magnitudes and bit patterns: the layout must never lose a digit.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double v;
    static_assert(sizeof v == sizeof bits);
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = json::format_f64(v);
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Compares bit patterns, not values, so writing 0.0 for -0.0 would fail.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

// A compact writer with no open level outputs just the quoted string.
std::string compact_string(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

// Slash and 0x7f stay as they are. Each ill-formed stretch becomes one replacement character, and
// the three-byte case yields three. The "a\xFF" literal is split because a hex escape would
// otherwise swallow the b that follows.
TEST(StringForm, EscapesOnlyWhatJsonRequires) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"quote\" back\\slash /", "\"quote\\\" back\\\\slash /\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\xEB\x85\xB9\xED\x99\x94 \xF0\x9F\x98\x80", "\"\xEB\x85\xB9\xED\x99\x94 \xF0\x9F\x98\x80\""},
      // Ill-formed bytes never reach the output.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(compact_string(c.in), c.out);
  }
}

// Mixes empty and nested containers, keys followed by containers and every value kind, which
// exercises the comma and indentation rules of both layouts.
void sample(json::Writer& w) {
  w.begin_object();
  w.key("n");
  w.u64(1);
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("list");
  w.begin_array();
  w.begin_object();
  w.key("x");
  w.f64(1.0);
  w.key("none");
  w.null();
  w.end_object();
  w.boolean(true);
  w.end_array();
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.key("neg");
  w.i64(-3);
  w.end_object();
}

TEST(Writer, CompactAndIndentedLayouts) {
  std::string compact;
  json::Writer c(compact);
  sample(c);
  EXPECT_EQ(compact, R"({"n":1,"empty":[],"list":[{"x":1.0,"none":null},true],"obj":{},"neg":-3})");

  std::string indented;
  json::Writer i(indented, json::Style::Indented);
  sample(i);
  EXPECT_EQ(indented,
            "{\n"
            "  \"n\": 1,\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"x\": 1.0,\n"
            "      \"none\": null\n"
            "    },\n"
            "    true\n"
            "  ],\n"
            "  \"obj\": {},\n"
            "  \"neg\": -3\n"
            "}");
}

TEST(Writer, FileSinkStreamsAndReportsTheFirstFailure) {
  char path[] = "/tmp/json-writer-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    json::FileSink sink(fd);
    json::Writer w(sink, json::Style::Compact);
    w.begin_array();
    for (int k = 0; k < 50000; ++k) w.string("0123456789");  // several buffer flushes
    w.end_array();
    ASSERT_TRUE(w.finish().has_value());
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  // Counts the two brackets plus 13 bytes per element (quotes, ten digits, comma), minus the first
  // element's comma: 650001 bytes, well past the 64 KiB flush mark.
  EXPECT_EQ(size, 2 + 50000 * 13 - 1);
  close(fd);
  unlink(path);

  // Every write to /dev/full fails with ENOSPC, so the first flush fails and finish reports that
  // error's text.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  json::FileSink sink(full);
  json::Writer w(sink, json::Style::Indented);
  w.begin_array();
  for (int k = 0; k < 20000; ++k) w.string("data that cannot land");
  w.end_array();
  const auto result = w.finish();
  close(full);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
}

}  // namespace
