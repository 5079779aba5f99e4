/*
 * Checks that journal_entry writes its four fields in a fixed order and strips NUL characters from
 * every value.
 */
#include <gtest/gtest.h>

#include "telemetry/telemetry.hpp"

namespace velotra_desktop_lib::telemetry {
namespace {

TEST(Telemetry, EntriesCarryTheLineUnderTheIdentifierAndCategoryWithoutNuls) {
  EXPECT_EQ(journal_entry("app.velotra.desktop", "Lifecycle", text(LifecycleEvent::QuitBlocked)),
            "MESSAGE=desktop_quit_blocked\nPRIORITY=6\nSYSLOG_IDENTIFIER=app.velotra.desktop\nCATEGORY=Lifecycle\n");
  // Each value carries a NUL: "a\0b" becomes "ab", "Life\0cycle" becomes "Lifecycle", and the
  // trailing NUL of "x\0" vanishes.
  EXPECT_EQ(journal_entry(std::string_view("a\0b", 3), std::string_view("Life\0cycle", 10), std::string_view("x\0", 2)),
            "MESSAGE=x\nPRIORITY=6\nSYSLOG_IDENTIFIER=ab\nCATEGORY=Lifecycle\n");
}

}  // namespace
}  // namespace velotra_desktop_lib::telemetry
