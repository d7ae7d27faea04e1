#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/retry_config.h"
#include "core/tessark_error.h"

namespace tessark {

enum class CircuitState : uint8_t { Closed = 0, Open = 1, HalfOpen = 2 };

// Refuses requests to a peer that keeps failing: after `failure_threshold` failures in a row it
// stays Open for `reset_timeout_ms`, then admits up to `half_open_max_requests` trials and closes
// after `success_threshold` trial successes. Thread-safe; its lock is held only inside one call.
class CircuitBreaker {
 public:
  // Milliseconds since 1970-01-01 00:00 UTC.
  using WallClock = std::function<uint64_t()>;

  // Reads the system clock, truncated to whole milliseconds; a clock before 1970 gives 0.
  static uint64_t system_wall_clock_ms();

  explicit CircuitBreaker(const CircuitBreakerConfig& config, WallClock clock = &system_wall_clock_ms);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // At the start of every buffered request; the only failure is CircuitBreakerOpen.
  Result<void> allow_request();
  // For a request that ended with a response.
  void record_success();
  // For a request that ended with an error; the caller skips it when the network changed meanwhile.
  void record_failure();
  // Network change: Closed, every counter 0.
  void reset();

  CircuitState state() const;

  // One consistent reading of everything the breaker holds, for diagnostics and tests.
  struct Snapshot {
    CircuitState state;
    uint32_t failure_count;
    uint32_t success_count;
    uint32_t half_open_calls;
    uint64_t opened_at_ms;
  };
  Snapshot snapshot() const;

 private:
  void open_locked(uint64_t now);
  void begin_trial_period_locked(uint64_t now);

  const uint64_t reset_timeout_ms_;
  const uint32_t failure_threshold_;
  const uint32_t success_threshold_;
  const uint32_t half_open_max_requests_;
  const WallClock clock_;

  mutable std::mutex mutex_;
  CircuitState state_ = CircuitState::Closed;
  uint64_t opened_at_ms_ = 0;
  uint64_t half_open_since_ms_ = 0;
  uint32_t failure_count_ = 0;
  uint32_t success_count_ = 0;
  uint32_t half_open_calls_ = 0;
};

}  // namespace tessark
