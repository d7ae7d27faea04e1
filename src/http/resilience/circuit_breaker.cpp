/*
 * Decides whether a request may go out, from the outcomes of earlier ones. Callers ask
 * allow_request first and report the result through record_success or record_failure, which move
 * the state between Closed, Open and HalfOpen. Time is looked at only inside these calls, so an
 * Open breaker turns HalfOpen on the next request after the wait, not by a timer. All changing
 * state is guarded by one mutex.
 */
#include "http/resilience/circuit_breaker.h"

#include <chrono>
#include <limits>

namespace tessark {

namespace {
// Stops at the maximum, as wrapping to 0 would admit trials again or lose a reached threshold.
uint32_t saturating_increment(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }
}  // namespace

uint64_t CircuitBreaker::system_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// An empty clock falls back to the system one. The clock is called with the mutex held, so it must
// not call back into the breaker.
CircuitBreaker::CircuitBreaker(const CircuitBreakerConfig& config, WallClock clock)
    : reset_timeout_ms_(config.reset_timeout_ms),
      failure_threshold_(config.failure_threshold),
      success_threshold_(config.success_threshold),
      half_open_max_requests_(config.half_open_max_requests),
      clock_(clock ? std::move(clock) : WallClock(&system_wall_clock_ms)) {}

Result<void> CircuitBreaker::allow_request() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case CircuitState::Closed:
      return {};
    case CircuitState::Open: {
      // Opened at 1000 with a reset time of 30000, the breaker refuses through 30999 and lets the
      // request at 31000 begin the trials.
      const uint64_t now = clock_();
      // Wrapping on purpose: a clock set back before opened_at reads as a long time passed.
      if (now - opened_at_ms_ >= reset_timeout_ms_) {
        state_ = CircuitState::HalfOpen;
        begin_trial_period_locked(now);
        return {};
      }
      return fail(TessarkError::circuit_breaker_open());
    }
    case CircuitState::HalfOpen: {
      // With a maximum of 2, counts 0 and 1 pass and 2 is refused, so a period admits three
      // requests including the one that began it.
      const uint32_t before = half_open_calls_;
      half_open_calls_ = saturating_increment(half_open_calls_);
      if (before < half_open_max_requests_) return {};
      // Trials that never report back (cancelled, say) must not keep the breaker shut for good.
      const uint64_t now = clock_();
      if (now - half_open_since_ms_ >= reset_timeout_ms_) {
        begin_trial_period_locked(now);
        return {};
      }
      return fail(TessarkError::circuit_breaker_open());
    }
  }
  return {};
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case CircuitState::HalfOpen:
      success_count_ = saturating_increment(success_count_);
      if (success_count_ >= success_threshold_) {
        state_ = CircuitState::Closed;
        // The count still holds the failures that opened the breaker; kept, it would let a single
        // new failure open it again.
        failure_count_ = 0;
        success_count_ = 0;
      }
      break;
    case CircuitState::Closed:
      failure_count_ = 0;
      break;
    case CircuitState::Open:
      break;
  }
}

void CircuitBreaker::record_failure() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case CircuitState::Closed:
      failure_count_ = saturating_increment(failure_count_);
      // Only failures in a row add up, since a success while Closed clears the count.
      if (failure_count_ >= failure_threshold_) open_locked(clock_());
      break;
    // One failed trial is enough to reopen, and the full wait starts again.
    case CircuitState::HalfOpen:
      open_locked(clock_());
      success_count_ = 0;
      break;
    // A late failure of a request admitted earlier does not prolong the wait.
    case CircuitState::Open:
      break;
  }
}

void CircuitBreaker::reset() {
  std::lock_guard lock(mutex_);
  state_ = CircuitState::Closed;
  failure_count_ = 0;
  success_count_ = 0;
  half_open_calls_ = 0;
}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

CircuitBreaker::Snapshot CircuitBreaker::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{state_, failure_count_, success_count_, half_open_calls_, opened_at_ms_};
}

// The caller must hold mutex_.
void CircuitBreaker::open_locked(uint64_t now) {
  state_ = CircuitState::Open;
  opened_at_ms_ = now;
}

// The request that begins a period is allowed and not counted among its trials.
void CircuitBreaker::begin_trial_period_locked(uint64_t now) {
  half_open_since_ms_ = now;
  half_open_calls_ = 0;
  success_count_ = 0;
}

}  // namespace tessark
