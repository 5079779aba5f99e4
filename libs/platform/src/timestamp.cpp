/*
 * Formats a wall-clock time as RFC 3339 text in UTC, trimming trailing zeros from the fraction and
 * leaving it out when zero.
 */
#include "platform/timestamp.hpp"

#include <fmt/format.h>

namespace platform {

std::string timestamp(WallTime at) {
  using namespace std::chrono;
  // Floor, not truncation, so a time before 1970 falls on the previous day: 500 ms before the
  // epoch gives 1969-12-31 at 23:59:59.5.
  const auto day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> time(at - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (auto fraction = time.subseconds().count(); fraction != 0) {
    int digits = 9;
    // 120 ms is 120000000 ns, which ends as 12 with 2 digits, so ".12".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    text += fmt::format(".{:0{}}", fraction, digits);
  }
  text += 'Z';
  return text;
}

std::string timestamp() {
  return timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace platform
