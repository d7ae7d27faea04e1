/*
 * Grades RTT statistics, compares two grades for a trend and names both for output.
 */
#include "http/observability/quality_level.h"

namespace tessark {

std::string_view to_string(QualityLevel level) {
  switch (level) {
    case QualityLevel::Excellent: return "Excellent";
    case QualityLevel::Good: return "Good";
    case QualityLevel::Fair: return "Fair";
    case QualityLevel::Poor: return "Poor";
    case QualityLevel::Bad: break;
  }
  return "Bad";
}

QualityLevel level_from_stats(const RttStats& stats) {
  // Needed first: the zero average of an empty window would otherwise pass as Excellent.
  if (stats.sample_count == 0) return QualityLevel::Bad;
  const uint64_t a = stats.avg_rtt_ms;
  if (a < 80) return QualityLevel::Excellent;
  if (a < 200) return QualityLevel::Good;
  if (a >= 1000) return QualityLevel::Bad;
  // An average of 300 is Poor with a jitter of 150 but Fair with 149; from 500 on, jitter no
  // longer matters.
  if (a >= 500 || stats.jitter_ms >= 150) return QualityLevel::Poor;
  return QualityLevel::Fair;
}

std::string_view to_string(QualityTrend trend) {
  switch (trend) {
    case QualityTrend::Improving: return "improving";
    case QualityTrend::Degrading: return "degrading";
    case QualityTrend::Stable: return "stable";
    case QualityTrend::Unknown: break;
  }
  return "unknown";
}

QualityTrend quality_trend(std::optional<QualityLevel> previous, QualityLevel current) {
  if (!previous) return QualityTrend::Unknown;
  // Relies on the numeric order of the enumerators: Fair (2) to Good (1) is improving.
  if (current < *previous) return QualityTrend::Improving;
  if (current > *previous) return QualityTrend::Degrading;
  return QualityTrend::Stable;
}

}  // namespace tessark
