/*
 * Tests json::parse and the readers built on it. The parse tests check how numbers are classed,
 * where rejected text reports its error, how depth is capped, what past the kept depth reads as,
 * and how lines are counted. A hand-written Sample record, read through read_record, and a colour
 * enum, read through read_enum, are checked against exact error messages. The helpers read_sample,
 * outcome and enum_outcome each parse text, run one reader and reduce the result to a string, so
 * that each table case compares a single string.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "json/free_form.hpp"

namespace {

// -0 counts as Negative, and any fraction or exponent makes a Float. 18446744073709551615, the
// largest 64-bit unsigned, stays Unsigned, while 18446744073709551616, one past it, falls to
// Float.
TEST(Parse, NumberKindsKeepHowTheyWereWritten) {
  const std::string text = R"([1, -1, -0, 1.0, 1e3, 18446744073709551615, 18446744073709551616, 2.50])";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  std::vector<json::Kind> kinds;
  for (const auto v : doc->root().elements()) kinds.push_back(v.kind());
  using K = json::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Unsigned, K::Negative, K::Negative, K::Float, K::Float, K::Unsigned, K::Float,
                                   K::Float}));
  // Advancing seven times reaches the eighth element, so raw_number is shown to return 2.50
  // exactly as written, not a reformatted 2.5.
  auto it = doc->root().elements().begin();
  for (int i = 0; i < 7; ++i) ++it;
  EXPECT_EQ((*it).raw_number(), "2.50");
}

// Columns are 1-based and point at the offending character: in "{} x" the x is column 4, and in
// "{}{}" the second brace is column 3. The empty text reports column 0.
TEST(Parse, RefusesWhatIsNotExactlyOneValue) {
  const struct {
    std::string text;
    std::size_t column;
  } cases[] = {
      {"{} x", 4},    {"{}{}", 3},    {"\xEF\xBB\xBF{}", 1}, {"", 0},         {"{\"a\":}", 6}, {"[1,]", 4},
      {"{'a':1}", 2}, {"/*c*/{}", 1}, {"\"\\ud800\"", 8},    {"\"\xFF\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().line, 1u);
    EXPECT_EQ(doc.error().column, c.column);
  }
  // Space, tab, CR and LF are accepted on both sides of the single value.
  EXPECT_TRUE(json::parse(" \t\r\n{}\n ").has_value());
}

// By default depth 128 is accepted and 129 is not; the error column is that of the 129th opening
// bracket.
TEST(Parse, DepthIsCappedWithoutRecursion) {
  // Builds n opening brackets followed by n closing ones, so the nesting depth is exactly n.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(128)).has_value());
  auto too_deep = json::parse(nested(129));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().display(), "recursion limit exceeded at line 1 column 129");
  // With no cap a very deep text still parses: nothing recurses.
  EXPECT_TRUE(json::parse(nested(200000), {.max_depth = 1u << 30}).has_value());
}

// What opens past the kept depth reads as an empty container where it stood; the text is
// still checked whole, its levels still count, and what follows keeps its positions.
TEST(Parse, ContainersPastTheKeptDepthAreCheckedButReadEmpty) {
  // The value written back, and the position of the last member's value; or the error.
  const auto read = [](const std::string& text, std::size_t kept) -> std::string {
    // max_depth 8 is the hard limit for the whole text, and kept only limits how deep containers
    // are kept.
    auto doc = json::parse(text, {.max_depth = 8, .kept_depth = kept});
    if (!doc) return doc.error().display();
    std::string out;
    json::Writer w(out);
    // Writing in read order lets the output be compared as plain text.
    json::write_value(w, doc->root(), json::MemberOrder::AsRead);
    std::size_t last = 0;
    // An error built from a member's value carries that value's position, and only its column is
    // kept here.
    for (const auto member : doc->root().members()) last = member.value.error("").column;
    return out + " " + std::to_string(last);
  };
  // With kept 2, the object is depth 1 and the array under "a" depth 2, so [2,{"b":[3]}] at depth
  // 3 reads as []. The trailing comma and the nine-deep nesting are both beyond the kept depth yet
  // still fail.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":[1,[2,{"b":[3]}]],"c":{"d":{}},"e":5})", R"({"a":[1,[]],"c":{"d":{}},"e":5})"},
      {R"({"a":[1,[2,{"b":[3]}]],"e":{"x":[1]}})", R"({"a":[1,[]],"e":{"x":[]}})"},
      {R"({"a":[1,[2,{"b":[3,]}]],"e":5})", "syntax error"},
      {R"({"a":[[[[[[[[1]]]]]]]],"e":5})", "recursion limit exceeded"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string kept = read(text, 2);
    // kept 100 is above max_depth 8, so this run keeps everything and serves as the reference.
    const std::string whole = read(text, 100);
    EXPECT_TRUE(kept.starts_with(expected)) << kept;
    // Errors, and positions after what was not kept, as in the whole text.
    if (expected.starts_with("{")) {
      // Only the trailing column is compared: it must match even though the kept run dropped
      // contents before it.
      EXPECT_EQ(kept.substr(kept.rfind(' ')), whole.substr(whole.rfind(' ')));
    } else {
      // Errors must be identical, position included, whether or not the failing part was kept.
      EXPECT_EQ(kept, whole);
    }
  }
}

TEST(Parse, ErrorPositionCountsLines) {
  // The missing colon before 2 sits on the third line, so each newline advances the line count.
  auto doc = json::parse("{\n  \"a\": 1,\n  \"b\" 2\n}");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().line, 3u);
}

// A record with one field of every kind the toolkit reads.
struct Sample {
  std::uint16_t small = 0;
  std::uint32_t mid = 0;
  std::uint64_t big = 0;
  double real = 0;
  std::string text;
  // The only optional field: a missing "note" is accepted, while any other missing key fails.
  std::optional<std::string> note;
  bool flag = false;
};

// The order gives each key the index passed to the callback in read_sample, and the element order
// of the array form.
constexpr std::array<std::string_view, 7> kSampleKeys = {"small", "mid", "big", "real", "text", "note", "flag"};

base::Result<Sample, json::Error> read_sample(const json::Value& v, json::UnknownKeys unknown) {
  // The name appears in messages as "expected struct Sample", and unknown chooses whether
  // unrecognised keys are refused or skipped.
  const json::RecordSpec spec{"struct Sample", kSampleKeys, 1u << 5, unknown};
  Sample s;
  // Called once per member with its index in kSampleKeys; index 6, "flag", is the one reached
  // through default.
  auto r = json::read_record(v, spec, [&](std::size_t i, const json::Value& f) -> json::ReadResult {
    switch (i) {
      case 0: return json::read_into(f, s.small);
      case 1: return json::read_into(f, s.mid);
      case 2: return json::read_into(f, s.big);
      case 3: return json::read_into(f, s.real);
      case 4: return json::read_into(f, s.text);
      case 5: return json::read_into(f, s.note);
      default: return json::read_into(f, s.flag);
    }
  });
  // The reader's error is forwarded unchanged, so its position survives, as the test at the end of
  // this record section checks.
  if (!r) return base::fail(r.error());
  return s;
}

// Collapses the result to "ok", a "parse: " message or the reader's own message.
std::string outcome(const std::string& text, json::UnknownKeys unknown = json::UnknownKeys::Refuse) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().message;
  auto s = read_sample(doc->root(), unknown);
  return s ? "ok" : s.error().message;
}

// The range checks follow the target type: 65536 is one past u16's 65535, -1 and even -0 are
// Negative and so refused for u32, and 1e3 is Float and is reported as 1000.0. The array form
// needs exactly seven elements, with null standing for note.
TEST(Record, RefusalMatrix) {
  const std::string good_tail = R"("real":1,"text":"t","flag":false})";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"small":1,"mid":2,"big":3,)" + good_tail, "ok"},
      {R"({"flag":true,"text":"t","real":-2.5,"big":0,"mid":0,"small":65535,"note":null})", "ok"},
      {R"([1,2,3,4.5,"t",null,true])", "ok"},
      {R"([1,2,3,4.5,"t",true])", "invalid length 6, expected struct Sample with 7 elements"},
      {R"([1,2,3,4.5,"t",null,true,0])", "invalid length 8, expected struct Sample with 7 elements"},
      {R"({"small":1,"small":1,"mid":2,"big":3,)" + good_tail, "duplicate field `small`"},
      {R"({"small":1,"mid":2,"big":3,"extra":0,)" + good_tail,
       "unknown field `extra`, expected one of `small`, `mid`, `big`, `real`, `text`, `note`, `flag`"},
      {R"({"mid":2,"big":3,)" + good_tail, "missing field `small`"},
      {R"({"small":1,"mid":2,"big":3,"real":1,"text":"t"})", "missing field `flag`"},
      {R"({"small":65536,"mid":2,"big":3,)" + good_tail, "invalid value: integer `65536`, expected u16"},
      {R"({"small":1,"mid":4294967296,"big":3,)" + good_tail, "invalid value: integer `4294967296`, expected u32"},
      {R"({"small":1,"mid":-1,"big":3,)" + good_tail, "invalid value: integer `-1`, expected u32"},
      {R"({"small":1,"mid":-0,"big":3,)" + good_tail, "invalid value: integer `-0`, expected u32"},
      {R"({"small":1.0,"mid":2,"big":3,)" + good_tail, "invalid type: floating point `1.0`, expected u16"},
      {R"({"small":1,"mid":1e3,"big":3,)" + good_tail, "invalid type: floating point `1000.0`, expected u32"},
      {R"({"small":1,"mid":2,"big":"3",)" + good_tail, "invalid type: string \"3\", expected u64"},
      {R"({"small":1,"mid":2,"big":18446744073709551616,)" + good_tail,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"small":1,"mid":2,"big":3,"real":null,"text":"t","flag":false})", "invalid type: null, expected f64"},
      {R"({"small":1,"mid":2,"big":3,"real":1,"text":7,"flag":false})", "invalid type: integer `7`, expected a string"},
      {R"({"small":1,"mid":2,"big":3,"real":1,"text":"t","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"({"small":1,"mid":2,"big":3,"real":1,"text":"t","flag":false,"note":{}})",
       "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

// Skip ignores unknown keys with any nested value, but a repeat is refused for a skipped key and
// for a known key alike.
TEST(Record, SkippedKeysStillMayNotRepeat) {
  const std::string base = R"({"small":1,"mid":2,"big":3,"real":1,"text":"t","flag":false)";
  EXPECT_EQ(outcome(base + R"(,"depth":[1,{"a":2}],"other":0})", json::UnknownKeys::Skip), "ok");
  EXPECT_EQ(outcome(base + R"(,"depth":1,"depth":2})", json::UnknownKeys::Skip), "duplicate field `depth`");
  EXPECT_EQ(outcome(base + R"(,"flag":true})", json::UnknownKeys::Skip), "duplicate field `flag`");
}

TEST(Record, ErrorsCarryTheReadersPosition) {
  auto doc = json::parse(R"({"small":1,"mid":2,"bogus":3})");
  ASSERT_TRUE(doc.has_value());
  auto s = read_sample(doc->root(), json::UnknownKeys::Refuse);
  ASSERT_FALSE(s.has_value());
  // Column 26 is the end of the key "bogus", not the start of the object, so the error is placed
  // at the member that was refused.
  EXPECT_EQ(s.error().display(),
            "unknown field `bogus`, expected one of `small`, `mid`, `big`, `real`, `text`, `note`, "
            "`flag` at line 1 column 26");
}

// The position of each name is the index read_enum returns.
constexpr std::array<std::string_view, 3> kColours = {"red", "green", "dark-blue"};

// accept_index lets a bare integer pick a variant by position, and accept_object allows the
// one-key object form.
std::string enum_outcome(const std::string& text, bool accept_index = false, bool accept_object = true) {
  auto doc = json::parse(text);
  if (!doc) return "parse";
  const json::EnumSpec spec{"enum Colour", kColours, accept_index, accept_object};
  auto r = json::read_enum(doc->root(), spec);
  return r ? std::to_string(*r) : r.error().message;
}

// Names match exactly, with case and hyphen significant. The object form needs exactly one entry
// whose value is null, and with three variants index 3 is out of range.
TEST(Enum, StringAndObjectForms) {
  const struct {
    std::string text;
    std::string expected;
    bool index = false;
    bool object = true;
  } cases[] = {
      {R"("green")", "1"},
      {R"("dark-blue")", "2"},
      {R"({"red":null})", "0"},
      {R"({"dark-blue":{}})", "2"},
      {R"("Green")", "unknown variant `Green`, expected one of `red`, `green`, `dark-blue`"},
      {R"("dark_blue")", "unknown variant `dark_blue`, expected one of `red`, `green`, `dark-blue`"},
      {R"({"red":0})", "invalid type: integer `0`, expected unit variant"},
      {R"({"red":{"a":1}})", "invalid type: map, expected unit variant"},
      {R"({})", "invalid value: map with 0 entries, expected enum Colour"},
      {R"({"red":null,"green":null})", "invalid value: map with 2 entries, expected enum Colour"},
      {R"(1)", "invalid type: integer `1`, expected enum Colour"},
      {R"(1)", "1", true},
      {R"(3)", "invalid value: integer `3`, expected variant index 0 <= i < 3", true},
      {R"({"red":null})", "invalid type: map, expected enum Colour", true, false},
      {R"(true)", "invalid type: boolean `true`, expected enum Colour"},
      {R"(null)", "invalid type: null, expected enum Colour"},
      {R"(["red"])", "invalid type: sequence, expected enum Colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enum_outcome(c.text, c.index, c.object), c.expected);
  }
}

}  // namespace
