#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RepairCase {
  std::string input;
  std::string repaired;
  std::size_t valid_prefix;
};

TEST(Utf8, ValidationAndRepairFollowMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"", "", 0},
      {"plain ascii", "plain ascii", 11},
      {"\xED\x95\x9C\xEA\xB8\x80", "\xED\x95\x9C\xEA\xB8\x80", 6},  // 한글
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 4},                  // emoji
      {"a\x80" "b", "a" + R + "b", 1},                                 // lone continuation
      {"\xC0\xAF", R + R, 0},                                          // overlong lead
      {"\xE0\x80\xAF", R + R + R, 0},                                  // overlong 3-byte
      {"\xED\xA0\x80", R + R + R, 0},                                  // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 0},                          // above U+10FFFF
      {"\xE2\x82", R, 0},                                              // truncated: one subpart
      {"x\xF0\x9F\x98", "x" + R, 1},                                   // truncated 4-byte
      {"\xE2\x82" "A", R + "A", 0},
      {"\xFF\xFE", R + R, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base::repair_utf8(c.input), c.repaired);
    EXPECT_EQ(base::valid_utf8_prefix(c.input), c.valid_prefix);
    EXPECT_TRUE(base::is_valid_utf8(base::repair_utf8(c.input)));
  }
}

}  // namespace
