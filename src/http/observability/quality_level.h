#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessark {

// Statistics of a monitor's window of round-trip times; all zero for an empty window.
struct RttStats {
  uint64_t avg_rtt_ms = 0;
  uint64_t min_rtt_ms = 0;
  uint64_t max_rtt_ms = 0;
  uint64_t jitter_ms = 0;      // mean absolute deviation from avg_rtt_ms
  double packet_loss_rate = 0.0;  // failed probes are not counted, so always 0
  uint64_t sample_count = 0;

  bool operator==(const RttStats&) const = default;
};

// Lower is better.
enum class QualityLevel : uint8_t { Excellent = 0, Good = 1, Fair = 2, Poor = 3, Bad = 4 };
std::string_view to_string(QualityLevel level);
// Jitter counts only for averages from 200 to 499 ms; an empty window is Bad.
QualityLevel level_from_stats(const RttStats& stats);

enum class QualityTrend : uint8_t { Unknown, Improving, Degrading, Stable };
std::string_view to_string(QualityTrend trend);
QualityTrend quality_trend(std::optional<QualityLevel> previous, QualityLevel current);

}  // namespace tessark
