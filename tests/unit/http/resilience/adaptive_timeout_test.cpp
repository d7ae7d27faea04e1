/*
 * Checks a timeout computed as the 90th percentile of a sliding window of samples, times a factor,
 * held between a minimum and a maximum. Helpers feed samples in order, and current_timeout is then
 * compared with values worked out by hand, including odd settings and numbers near the top of 64
 * bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "http/resilience/adaptive_timeout.h"

using namespace tessark;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Takes and returns the object by value, so a caller can move it through and go on with the window
// it already had.
AdaptiveTimeout with_samples(AdaptiveTimeout t, std::initializer_list<uint64_t> samples) {
  for (uint64_t s : samples) t.record_sample(s);
  return t;
}

std::vector<uint64_t> one_to(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(AdaptiveTimeout, TimeoutFromPercentileFactorAndBounds) {
  struct Case {
    const char* name;
    double multiplier;
    std::vector<uint64_t> samples;
    uint64_t expected;
  };
  // min 100, max 5000, window 10.
  const Case cases[] = {
      {"no samples: min, no factor", 1.5, {}, 100},
      {"ten samples: p90 900", 1.5, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}, 1350},
      {"eleventh sample pushes out the oldest", 1.5, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 50}, 1350},
      {"cut to max", 1.5, {10000}, 5000},
      {"raised to min", 1.5, {30}, 100},
      {"zero multiplier", 0.0, {1000}, 100},
      {"negative multiplier", -2.0, {1000}, 100},
      {"NaN multiplier", std::nan(""), {1000}, 100},
      {"infinite multiplier", std::numeric_limits<double>::infinity(), {1000}, 5000},
      {"arrival order does not matter", 1.0, {900, 100, 500, 1000, 300, 700, 200, 800, 400, 600}, 900},
  };
  for (const Case& c : cases) {
    AdaptiveTimeout t(100, 5000, 10, c.multiplier);
    for (uint64_t s : c.samples) t.record_sample(s);
    EXPECT_EQ(t.current_timeout(), c.expected) << c.name;
  }
}

TEST(AdaptiveTimeout, NearestRankPercentile) {
  // The rank is 0.9 * n rounded up: 1.8 gives 2 for n = 2, 8.1 gives 9 for n = 9, and 9.9 gives 10
  // for n = 11. Samples 1..n make the value equal to its rank.
  const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {2, 2}, {9, 9}, {10, 9}, {11, 10}, {20, 18}, {100, 90}};
  for (auto [n, expected] : cases) {
    // Open bounds and a factor of 1.0 let the bare percentile through.
    AdaptiveTimeout t(0, kU64Max, n, 1.0);
    for (uint64_t s : one_to(n)) t.record_sample(s);
    EXPECT_EQ(t.current_timeout(), expected) << "n=" << n;
  }
}

TEST(AdaptiveTimeout, WindowKeepsOnlyTheLatestSamples) {
  AdaptiveTimeout t(0, kU64Max, 3, 1.0);
  t = with_samples(std::move(t), {1000, 10, 20, 30});
  EXPECT_EQ(t.sample_count(), 3u);
  EXPECT_EQ(t.current_timeout(), 30u);  // 1000 has left
  // Round the ring more than once: only the last three count.
  t = with_samples(std::move(t), {7, 5, 6, 4000, 1, 2, 3});
  EXPECT_EQ(t.sample_count(), 3u);
  EXPECT_EQ(t.current_timeout(), 3u);
  t.record_sample(2);
  t.record_sample(1);
  // The window is now 3, 2, 1, and rank 3 of 3 is the largest. One more sample drops the 3 and
  // leaves 2, 1, 1.
  EXPECT_EQ(t.current_timeout(), 3u);
  t.record_sample(1);
  EXPECT_EQ(t.current_timeout(), 2u);
}

TEST(AdaptiveTimeout, CachedPercentileFollowsNewSamples) {
  AdaptiveTimeout t(1, 100000, 10, 2.0);
  t.record_sample(100);
  EXPECT_EQ(t.current_timeout(), 200u);
  EXPECT_EQ(t.current_timeout(), 200u);
  t.record_sample(1000);
  EXPECT_EQ(t.current_timeout(), 2000u);
}

TEST(AdaptiveTimeout, OddSettingsAreCorrected) {
  // Window 0 holds one sample, the latest.
  AdaptiveTimeout zero(0, 10000, 0, 1.0);
  EXPECT_EQ(zero.window(), 1u);
  zero = with_samples(std::move(zero), {5000, 70});
  EXPECT_EQ(zero.sample_count(), 1u);
  EXPECT_EQ(zero.current_timeout(), 70u);

  // Bounds given the wrong way round are swapped, also for the empty-window answer.
  AdaptiveTimeout swapped(5000, 100, 10, 1.0);
  EXPECT_EQ(swapped.min_ms(), 100u);
  EXPECT_EQ(swapped.max_ms(), 5000u);
  EXPECT_EQ(swapped.current_timeout(), 100u);
  swapped.record_sample(9000);
  EXPECT_EQ(swapped.current_timeout(), 5000u);

  // A window far beyond memory still works as samples arrive past the reserved room.
  AdaptiveTimeout huge(0, kU64Max, kU64Max, 1.0);
  for (uint64_t s : one_to(10000)) huge.record_sample(s);
  EXPECT_EQ(huge.sample_count(), 10000u);
  EXPECT_EQ(huge.current_timeout(), 9000u);
}

TEST(AdaptiveTimeout, HugeValuesSaturateInsteadOfWrapping) {
  // The product passes the largest double and becomes infinite, so it has to be cut to the maximum
  // before any conversion to an integer.
  AdaptiveTimeout t(0, kU64Max, 4, 1e300);
  t.record_sample(kU64Max);
  EXPECT_EQ(t.current_timeout(), kU64Max);
  // This maximum has no exact double, the nearest being 2^64, so the expected answer has to come
  // from the integer bound itself.
  AdaptiveTimeout capped(10, kU64Max - 1, 4, 3.0);
  capped.record_sample(kU64Max / 2);
  EXPECT_EQ(capped.current_timeout(), kU64Max - 1);
}
