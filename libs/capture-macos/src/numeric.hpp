#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace capture_macos::detail {

// A double to u32 the way a saturating cast does it: NaN and negatives become 0, values
// past the range become its end, fractions are cut.
inline std::uint32_t saturating_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Rounded to the nearest integer, halves away from zero.
inline std::uint32_t round_u32(double value) { return saturating_u32(std::round(value)); }

inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// Clamps into [lo, hi]; NaN stays NaN so that later comparisons drop it.
inline double clamp_keep_nan(double value, double lo, double hi) {
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

}  // namespace capture_macos::detail
