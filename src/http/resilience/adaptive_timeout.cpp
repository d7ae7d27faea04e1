#include "http/resilience/adaptive_timeout.h"

#include <algorithm>
#include <utility>

#include "core/saturating.h"

namespace tessark {

namespace {
// Up front room is capped so a silly window cannot allocate gigabytes before any request runs;
// beyond it the ring grows as samples arrive.
constexpr uint64_t kMaxReservedSamples = 4096;
}  // namespace

AdaptiveTimeout::AdaptiveTimeout(uint64_t min_ms, uint64_t max_ms, uint64_t window, double multiplier)
    : min_ms_(min_ms), max_ms_(max_ms), window_(window == 0 ? 1 : window), multiplier_(multiplier) {
  if (min_ms_ > max_ms_) std::swap(min_ms_, max_ms_);
  samples_.reserve(static_cast<size_t>(std::min(window_, kMaxReservedSamples)));
}

uint64_t AdaptiveTimeout::current_timeout() {
  const size_t n = samples_.size();
  if (n == 0) return min_ms_;
  if (dirty_) {
    std::vector<uint64_t> copy(samples_);
    const size_t rank = (9 * n + 9) / 10 - 1;  // ceil(9n/10) - 1
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank), copy.end());
    cached_p90_ = copy[rank];
    dirty_ = false;
  }
  const uint64_t base = cached_p90_.value_or(min_ms_);
  const uint64_t t = saturating_u64(multiplier_ * static_cast<double>(base));
  return std::clamp(t, min_ms_, max_ms_);
}

void AdaptiveTimeout::record_sample(uint64_t latency_ms) {
  if (samples_.size() < window_) {
    samples_.push_back(latency_ms);
  } else {
    samples_[oldest_] = latency_ms;
    oldest_ = (oldest_ + 1) % samples_.size();
  }
  dirty_ = true;
}

}  // namespace tessark
