/*
 * Checks timestamp at fixed instants: whole seconds with no fraction, fractions down to one
 * nanosecond, the epoch, a time before it and a leap day.
 */
#include "platform/timestamp.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono;

TEST(Timestamp, Rfc3339InUtcWithTheFractionOnlyWhenThereIsOne) {
  const WallTime noon = sys_days{2026y / December / 15} + 12h;
  struct Case {
    WallTime at;
    const char* text;
  };
  // The width keeps leading zeros and cuts trailing ones, so 7 us prints ".000007" and 100 us
  // prints ".0001".
  const Case cases[] = {
      {noon, "2026-12-15T12:00:00Z"},
      {noon + 120ms, "2026-12-15T12:00:00.12Z"},
      {noon + 1ns, "2026-12-15T12:00:00.000000001Z"},
      {noon + 999'999'999ns, "2026-12-15T12:00:00.999999999Z"},
      {noon + 7us, "2026-12-15T12:00:00.000007Z"},
      {WallTime{}, "1970-01-01T00:00:00Z"},
      {WallTime{} - 500ms, "1969-12-31T23:59:59.5Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 100us, "2024-02-29T23:59:59.0001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.at), c.text);
}

}  // namespace
}  // namespace platform
