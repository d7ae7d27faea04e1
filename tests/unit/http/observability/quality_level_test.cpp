/*
 * Checks the rule that maps average and jitter to a quality level, the trend between two levels,
 * and the names they print as, all on hand-built statistics with no monitor running.
 */
#include "http/observability/quality_level.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/observability/network_quality_monitor.h"

namespace tessark {
namespace {

TEST(QualityLevelTest, LevelRuleAtItsBounds) {
  struct Case {
    uint64_t avg, jitter;
    QualityLevel level;
  };
  // Pairs sit on both sides of each bound: 79 and 80, 199 and 200, 499 and 500, 999 and 1000, and
  // jitter 149 and 150 at an average of 200.
  const std::vector<Case> cases = {
      {0, 0, QualityLevel::Excellent},  {79, 0, QualityLevel::Excellent}, {80, 0, QualityLevel::Good},
      {199, 0, QualityLevel::Good},     {150, 900, QualityLevel::Good},   {200, 149, QualityLevel::Fair},
      {200, 150, QualityLevel::Poor},   {499, 0, QualityLevel::Fair},     {499, 149, QualityLevel::Fair},
      {500, 0, QualityLevel::Poor},     {999, 0, QualityLevel::Poor},     {1000, 0, QualityLevel::Bad},
  };
  for (const auto& c : cases) {
    // Without a sample count the 0/0 row would count as empty and give Bad.
    RttStats s{.avg_rtt_ms = c.avg, .jitter_ms = c.jitter, .sample_count = 1};
    EXPECT_EQ(to_string(level_from_stats(s)), to_string(c.level)) << c.avg << "/" << c.jitter;
  }
  EXPECT_EQ(level_from_stats(RttStats{}), QualityLevel::Bad);
  EXPECT_EQ(to_string(quality_trend(std::nullopt, QualityLevel::Good)), "unknown");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Poor, QualityLevel::Good)), "improving");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Good, QualityLevel::Poor)), "degrading");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Fair, QualityLevel::Fair)), "stable");
  EXPECT_EQ(to_string(ConnectionType::Unknown), "Unknown");
}

}  // namespace
}  // namespace tessark
