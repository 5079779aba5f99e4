/*
 * Checks the version and variant digits of new UUIDs and tokens, that 64 draws never repeat, the
 * five spellings canonical_uuid reads and the near misses it refuses, and that is_canonical_uuid
 * takes only lowercase hyphenated text.
 */
#include "platform/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

TEST(NewUuidV4, LowerCaseHyphenatedVersion4AndRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id) << id.error();
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(is_canonical_uuid(*id));
    seen.insert(*id);
  }
  // With 122 random bits per UUID, a repeat among 64 draws is vanishingly unlikely.
  EXPECT_EQ(seen.size(), 64U);
}

TEST(RandomToken, TwoVersion4UuidsInSimpleFormAndRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token) << token.error();
    // Each 32-digit half has its version digit 4 at index 12 and its variant digit at index 16
    // once the hyphens are gone.
    EXPECT_THAT(*token, ::testing::MatchesRegex("([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}"));
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 64U);
}

TEST(CanonicalUuid, ReadsTheFourTextFormsInEitherCase) {
  const std::string canonical = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  for (const char* form : {"0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11", "0B6F5F5E-8D55-4C43-9A3B-3F4D1F0C2A11",
                           "0b6f5f5e8d554c439a3b3f4d1f0c2a11", "{0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11}",
                           "urn:uuid:0b6F5f5e-8d55-4c43-9a3b-3f4d1f0c2a11"}) {
    EXPECT_EQ(canonical_uuid(form), canonical) << form;
  }
  // One digit short, one too many, a moved hyphen, a non-hex g, wrappers around the undashed form,
  // an uppercase prefix, a wrong separator and a path.
  for (const char* bad : {"", "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a1", "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a111",
                          "0b6f5f5e-8d554-c43-9a3b-3f4d1f0c2a11", "0b6f5f5g-8d55-4c43-9a3b-3f4d1f0c2a11",
                          "{0b6f5f5e8d554c439a3b3f4d1f0c2a11}", "urn:uuid:0b6f5f5e8d554c439a3b3f4d1f0c2a11",
                          "URN:UUID:0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11", "0b6f5f5e+8d55-4c43-9a3b-3f4d1f0c2a11",
                          "../../../../../../../../etc/passwd"}) {
    EXPECT_EQ(canonical_uuid(bad), std::nullopt) << bad;
  }
}

TEST(CanonicalUuid, OnlyTheCanonicalFormNamesASessionDirectory) {
  EXPECT_TRUE(is_canonical_uuid("0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11"));
  // Spellings that canonical_uuid accepts still fail here unless they match its output exactly.
  for (const char* other :
       {"0B6F5F5E-8D55-4C43-9A3B-3F4D1F0C2A11", "0b6f5f5e8d554c439a3b3f4d1f0c2a11",
        "{0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11}", "urn:uuid:0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11", "captures"}) {
    EXPECT_FALSE(is_canonical_uuid(other)) << other;
  }
}

}  // namespace
}  // namespace platform
