#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tessark {

// Request time-outs derived from observed latencies: the nearest-rank 90th percentile of the
// last `window` successful responses, times `multiplier`, kept within [min_ms, max_ms].
// A plain value: HttpClient keeps it under its own mutex.
class AdaptiveTimeout {
 public:
  // Never rejects its settings: a window of 0 counts as 1 and bounds given the wrong way round
  // are swapped.
  AdaptiveTimeout(uint64_t min_ms, uint64_t max_ms, uint64_t window, double multiplier);

  // The time-out for a request that names none; min_ms while no sample has been seen.
  uint64_t current_timeout();
  // The elapsed_ms of one successful response; the oldest sample leaves a full window.
  void record_sample(uint64_t latency_ms);

  uint64_t min_ms() const { return min_ms_; }
  uint64_t max_ms() const { return max_ms_; }
  uint64_t window() const { return window_; }
  double multiplier() const { return multiplier_; }
  size_t sample_count() const { return samples_.size(); }

 private:
  uint64_t min_ms_;
  uint64_t max_ms_;
  uint64_t window_;
  double multiplier_;
  // A ring once full: `oldest_` is where the next sample goes.
  std::vector<uint64_t> samples_;
  size_t oldest_ = 0;
  std::optional<uint64_t> cached_p90_;
  bool dirty_ = false;
};

}  // namespace tessark
