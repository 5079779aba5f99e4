/*
 * Checks write_value in both member orders on a text with a repeated key, a negative zero, an
 * exponent and an escape. It then checks that a 100000-deep nest of arrays writes back byte for
 * byte, and that quoted escapes the quotation mark and LF but leaves other text as is.
 */
#include "json/free_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FreeForm, ParsedValuesWriteBackAsReadOrSortedWithTheLastRepeatWinning) {
  const std::string text = R"( {"b":1,"a":[{"y":2,"x":1,"y":3}],"b":-0,"c":1.5e3,"d":"\u00e9"} )";
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  struct Case {
    json::MemberOrder order;
    std::string expected;
  } cases[] = {
      {json::MemberOrder::AsRead,
       "{\"b\":1,\"a\":[{\"y\":2,\"x\":1,\"y\":3}],\"b\":0,\"c\":1500.0,\"d\":\"\xC3\xA9\"}"},
      {json::MemberOrder::Sorted, "{\"a\":[{\"x\":1,\"y\":3}],\"b\":0,\"c\":1500.0,\"d\":\"\xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    json::write_value(w, doc->root(), c.order);
    EXPECT_EQ(out, c.expected);
  }
  // As deep as the reader lets a text be, without recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A max_depth of 200000 admits the 100000 levels; the default of 128 would refuse them.
  auto nested = json::parse(deep, json::ParseOptions{200000});
  ASSERT_TRUE(nested);
  std::string out;
  json::Writer w(out);
  json::write_value(w, nested->root(), json::MemberOrder::Sorted);
  EXPECT_EQ(out, deep);
  EXPECT_EQ(json::quoted("a\"b\n한"), "\"a\\\"b\\n한\"");
}

}  // namespace
