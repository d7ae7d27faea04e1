#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace tessark {

// Durations and counts from outside are kept as read; these turn them into clock values without wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
// A double into u64, clamped (NaN and negatives give 0).
inline uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Milliseconds as a steady-clock duration, capped so that now() + result cannot overflow.
inline std::chrono::steady_clock::duration millis_duration(uint64_t ms) {
  // About 100 years: far beyond any deadline, well inside the clock's range.
  constexpr uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(ms > kCap ? kCap : ms));
}
inline bool is_unbounded_millis(uint64_t ms) { return ms >= 100ull * 365 * 24 * 3600 * 1000; }

}  // namespace tessark
