/*
 * Tests the declarative tables from json/record.hpp. record<T> binds keys to members through
 * field(), and options set how unknown keys, the array form and absent optionals are handled; the
 * resulting table both reads and writes T. tagged<V> chooses a variant's table by a tag key or by
 * index. Point's table is exposed through read_point, which later tables pass to field() as
 * Point's reader, and write_json gives Point a matching writing function. Each test reads text,
 * writes it back and compares strings or values.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

enum class Shade : std::uint8_t { Light, Dark };
// Words must follow the Shade enumerator order: Light is 0 and reads as "light".
constexpr std::array<std::string_view, 2> kShadeWords = {"light", "dark"};
constexpr json::EnumSpec kShadeSpec{"enum Shade", kShadeWords};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
// Skip lets {"x":0,"y":0,"z":9} read, and accept_array false is why "at":[0,0] is refused later.
constexpr auto kPoint = json::record<Point>("struct Point", {.unknown = json::UnknownKeys::Skip, .accept_array = false},
                                            json::field("x", &Point::x), json::field("y", &Point::y));
void write_json(json::Writer& out, const Point& p) { kPoint.write(out, p); }
base::Result<Point, json::Error> read_point(const json::Value& v) { return kPoint.read(v); }

// One member of every form a table knows, the optional ones spread between the others so
// that their places, not their count, are what the reader must get right.
struct Mark {
  std::uint32_t id = 0;
  std::optional<std::string> note;
  Shade shade = Shade::Light;
  std::optional<Shade> edge;
  Point at;
  std::optional<Point> anchor;
  bool pinned = false;
  friend bool operator==(const Mark&, const Mark&) = default;
};
// The field order is both the write order and the element order of the array form. The enum fields
// take kShadeSpec, and the Point fields take read_point.
constexpr auto kMark =
    json::record<Mark>("struct Mark", json::field("id", &Mark::id), json::field("note", &Mark::note),
                       json::field("shade", &Mark::shade, kShadeSpec), json::field("edge", &Mark::edge, kShadeSpec),
                       json::field("at", &Mark::at, read_point), json::field("anchor", &Mark::anchor, read_point),
                       json::field("pinned", &Mark::pinned));

// Reading and then writing back turns a success into canonical text that can be compared directly.
std::string read_mark(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return "parse";
  auto mark = kMark.read(doc->root());
  if (!mark) return mark.error().message;
  std::string out;
  json::Writer w(out);
  kMark.write(w, *mark);
  return out;
}

TEST(RecordTable, WritesEveryKeyInTableOrderAndReadsItBack) {
  Mark m;
  m.id = 7;
  m.shade = Shade::Dark;
  m.at = {1, 2.5};
  std::string text;
  json::Writer w(text);
  kMark.write(w, m);
  // Empty optionals are written as null, and doubles always carry a fraction: 1 is written as 1.0.
  EXPECT_EQ(text,
            R"({"id":7,"note":null,"shade":"dark","edge":null,"at":{"x":1.0,"y":2.5},"anchor":null,"pinned":false})");
  EXPECT_EQ(read_mark(text), text);

  m.note = "n";
  m.edge = Shade::Light;
  m.anchor = Point{-1, 0};
  m.pinned = true;
  text.clear();
  json::Writer again(text);
  kMark.write(again, m);
  EXPECT_EQ(
      text,
      R"({"id":7,"note":"n","shade":"dark","edge":"light","at":{"x":1.0,"y":2.5},"anchor":{"x":-1.0,"y":0.0},"pinned":true})");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  // Compares through Mark's defaulted operator==, so the optionals set above must come back set.
  EXPECT_EQ(kMark.read(doc->root()), m);
}

// The same table leaving absent members out: each optional's own key goes, its neighbours stay.
TEST(RecordTable, OmitsAbsentKeysWhenAsked) {
  // omit_absent drops only empty optionals: note and anchor go, while edge, set to Dark, stays in
  // place.
  constexpr auto kSparse =
      json::record<Mark>("struct Mark", {.omit_absent = true}, json::field("id", &Mark::id),
                         json::field("note", &Mark::note), json::field("shade", &Mark::shade, kShadeSpec),
                         json::field("edge", &Mark::edge, kShadeSpec), json::field("at", &Mark::at, read_point),
                         json::field("anchor", &Mark::anchor, read_point), json::field("pinned", &Mark::pinned));
  Mark m;
  m.edge = Shade::Dark;
  std::string text;
  json::Writer w(text);
  kSparse.write(w, m);
  EXPECT_EQ(text, R"({"id":0,"shade":"light","edge":"dark","at":{"x":0.0,"y":0.0},"pinned":false})");
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(kSparse.read(doc->root()), m);
}

TEST(RecordTable, ReadsByTheFormsOfItsFields) {
  // Every case that succeeds must write back to this same text, whichever input form it came from.
  const std::string expected_minimal =
      R"({"id":1,"note":null,"shade":"light","edge":null,"at":{"x":0.0,"y":0.0},"anchor":null,"pinned":true})";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"pinned":true,"at":{"y":0,"x":0},"shade":"light","id":1})", expected_minimal},
      {R"({"id":1,"note":null,"shade":{"light":null},"edge":null,"at":{"x":0,"y":0,"z":9},"anchor":null,"pinned":true})",
       expected_minimal},
      {R"([1,null,"light",null,{"x":0,"y":0},null,true])", expected_minimal},
      {R"([1,"light",{"x":0,"y":0},true])", "invalid length 4, expected struct Mark with 7 elements"},
      {R"({"id":1,"shade":"light","at":{"x":0,"y":0}})", "missing field `pinned`"},
      {R"({"id":1,"shade":"light","pinned":true})", "missing field `at`"},
      {R"({"id":1,"shade":"light","at":{"x":0,"y":0},"pinned":true,"other":1})",
       "unknown field `other`, expected one of `id`, `note`, `shade`, `edge`, `at`, `anchor`, `pinned`"},
      {R"({"id":1,"id":1,"shade":"light","at":{"x":0,"y":0},"pinned":true})", "duplicate field `id`"},
      {R"({"id":1,"shade":"grey","at":{"x":0,"y":0},"pinned":true})",
       "unknown variant `grey`, expected `light` or `dark`"},
      {R"({"id":1,"shade":"light","edge":7,"at":{"x":0,"y":0},"pinned":true})",
       "invalid type: integer `7`, expected enum Shade"},
      {R"({"id":1,"shade":"light","at":[0,0],"pinned":true})", "invalid type: sequence, expected struct Point"},
      {R"({"id":1,"shade":"light","at":{"x":0,"y":0},"anchor":{"x":"0","y":0},"pinned":true})",
       "invalid type: string \"0\", expected f64"},
      {R"({"id":1,"note":1,"shade":"light","at":{"x":0,"y":0},"pinned":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":-1,"shade":"light","at":{"x":0,"y":0},"pinned":true})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_mark(c.text), c.expected);
  }
}

struct Circle {
  double radius = 0;
};
struct Label {
  std::string text;
  std::optional<Point> at;
};
using Shape = std::variant<Circle, Label>;

// accept_index lets the tag be an index (1 picks Label) and lets an array lead with the tag.
// Circle refuses unknown keys, while Label skips them.
constexpr auto kShape = json::tagged<Shape>(
    "Shape", {.accept_index = true},
    json::record<Circle>("struct variant Shape::Circle", json::tag("kind", "circle"),
                         json::field("radius", &Circle::radius)),
    json::record<Label>("struct variant Shape::Label", {.unknown = json::UnknownKeys::Skip}, json::tag("kind", "label"),
                        json::field("text", &Label::text), json::field("at", &Label::at, read_point)));

std::string read_shape(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return "parse";
  auto shape = kShape.read(doc->root());
  if (!shape) return shape.error().message;
  std::string out;
  json::Writer w(out);
  kShape.write(w, *shape);
  return out;
}

TEST(TaggedTable, TheTagChoosesTheVariantsTable) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"radius":2,"kind":"circle"})", R"({"kind":"circle","radius":2.0})"},
      {R"({"kind":1,"text":"t"})", R"({"kind":"label","text":"t","at":null})"},
      {R"(["label","t",{"x":1,"y":2}])", R"({"kind":"label","text":"t","at":{"x":1.0,"y":2.0}})"},
      {R"({"kind":"label","text":"t","extra":0})", R"({"kind":"label","text":"t","at":null})"},
      {R"({"kind":"circle","radius":2,"extra":0})", "unknown field `extra`, expected `kind` or `radius`"},
      {R"({"kind":"label","radius":2})", "missing field `text`"},
      {R"({"kind":"circle","kind":"circle","radius":2})", "duplicate field `kind`"},
      {R"({"radius":2})", "missing field `kind`"},
      {R"({"kind":"square"})", "unknown variant `square`, expected `circle` or `label`"},
      {R"({"kind":{"circle":null},"radius":2})", "invalid type: map, expected variant identifier"},
      {R"({"kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"([])", "invalid length 0, expected tag of Shape"},
      {R"(["circle"])", "invalid length 1, expected struct variant Shape::Circle with 2 elements"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_shape(c.text), c.expected);
  }
}

// Doubles keep a fraction (96.0), strings are escaped, empty optionals become null, and vectors
// write each element in turn.
TEST(TypedWrite, ValuesOptionalsAndVectors) {
  EXPECT_EQ(json::to_compact(true), "true");
  EXPECT_EQ(json::to_compact(std::uint16_t{65535}), "65535");
  EXPECT_EQ(json::to_compact(96.0), "96.0");
  EXPECT_EQ(json::to_compact(std::string("a\"b")), R"("a\"b")");
  EXPECT_EQ(json::to_compact(std::string_view("t")), R"("t")");
  EXPECT_EQ(json::to_compact(std::optional<Point>()), "null");
  EXPECT_EQ(json::to_compact(std::optional<Point>(Point{1, 2})), R"({"x":1.0,"y":2.0})");
  EXPECT_EQ(json::to_compact(std::vector<Point>{}), "[]");
  EXPECT_EQ(json::to_compact(std::vector<std::optional<std::uint64_t>>{3, std::nullopt}), "[3,null]");
}

}  // namespace
