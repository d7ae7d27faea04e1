/*
 * Drives a circuit breaker through Closed, Open and HalfOpen and checks its counters, its
 * admission answers and its timing. Harness pairs the breaker with a clock that moves only when a
 * test moves it, so limits can be checked to the millisecond. Failures open the breaker, an
 * admission check after the reset time begins HalfOpen, and recorded outcomes then close or reopen
 * it. The last test runs failures and checks from eight threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "http/resilience/circuit_breaker.h"

using namespace tessark;

namespace {

// The counts and times in the tests, such as 4 failures, 29999 ms or 5 trials, rest on these
// defaults and have to change with them.
CircuitBreakerConfig config(uint32_t failures = 5, uint32_t successes = 2, uint64_t reset_ms = 30000,
                            uint32_t half_open_max = 5) {
  CircuitBreakerConfig c;
  c.failure_threshold = failures;
  c.success_threshold = successes;
  c.reset_timeout_ms = reset_ms;
  c.half_open_max_requests = half_open_max;
  return c;
}

// A breaker on a hand-driven wall clock that starts at a realistic date.
struct Harness {
  explicit Harness(const CircuitBreakerConfig& c = config())
      : now(std::make_shared<std::atomic<uint64_t>>(1'700'000'000'000)),
        breaker(c, [clock = now] { return clock->load(); }) {}

  void advance(uint64_t ms) { *now += ms; }
  void fail(int n) {
    for (int i = 0; i < n; ++i) breaker.record_failure();
  }
  void succeed(int n) {
    for (int i = 0; i < n; ++i) breaker.record_success();
  }
  bool allowed() { return breaker.allow_request().has_value(); }
  // Fails until Open, then lets the reset time pass and takes the check that begins HalfOpen.
  void to_half_open(uint32_t failures = 5, uint64_t reset_ms = 30000) {
    // A threshold of 0 still needs one failure to open the breaker.
    fail(static_cast<int>(failures == 0 ? 1 : failures));
    // Has to match the configured reset time, or the check below is refused.
    advance(reset_ms);
    EXPECT_TRUE(allowed());
    EXPECT_EQ(breaker.state(), CircuitState::HalfOpen);
  }

  // Declared before breaker because members are built in this order and the breaker's clock copies
  // this pointer.
  std::shared_ptr<std::atomic<uint64_t>> now;
  CircuitBreaker breaker;
};

}  // namespace

TEST(CircuitBreaker, OpensAtFailureThresholdAndRefusesUntilResetTime) {
  Harness h;
  EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  h.fail(4);
  EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  EXPECT_TRUE(h.allowed());
  // Read before the fifth failure; the clock stands still in between, so the opening time must
  // equal it exactly.
  const uint64_t opened = h.now->load();
  h.fail(1);
  EXPECT_EQ(h.breaker.state(), CircuitState::Open);
  EXPECT_EQ(h.breaker.snapshot().opened_at_ms, opened);
  EXPECT_EQ(h.breaker.snapshot().failure_count, 5u);

  auto refused = h.breaker.allow_request();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::CircuitBreakerOpen);
  EXPECT_EQ(refused.error().display(), "circuit breaker is OPEN, request rejected");

  // One millisecond short of 30000 is still refused; at exactly 30000 the check passes.
  h.advance(29999);
  EXPECT_FALSE(h.allowed());
  // Time alone does not change the state; the next admission check does.
  h.advance(1);
  EXPECT_EQ(h.breaker.state(), CircuitState::Open);
  EXPECT_TRUE(h.allowed());
  EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
  // The check that ended Open is not counted as a trial.
  EXPECT_EQ(h.breaker.snapshot().half_open_calls, 0u);
}

// Eight failures in all, but the success between them starts the count again, so neither run of
// four reaches 5.
TEST(CircuitBreaker, SuccessWhileClosedClearsFailureRun) {
  Harness h;
  h.fail(4);
  h.succeed(1);
  h.fail(4);
  EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  EXPECT_EQ(h.breaker.snapshot().failure_count, 4u);
}

// Results can arrive late from requests let in before the breaker opened. They must not push the
// opening time on, or the wait would grow.
TEST(CircuitBreaker, OutcomesWhileOpenChangeNothing) {
  Harness h;
  h.fail(5);
  const auto before = h.breaker.snapshot();
  h.advance(1000);
  h.succeed(3);
  h.fail(3);
  const auto after = h.breaker.snapshot();
  EXPECT_EQ(after.state, CircuitState::Open);
  EXPECT_EQ(after.opened_at_ms, before.opened_at_ms);
  EXPECT_EQ(after.failure_count, before.failure_count);
}

TEST(CircuitBreaker, HalfOpenAdmitsLimitedTrials) {
  Harness h;
  h.to_half_open();
  for (uint32_t i = 1; i <= 5; ++i) {
    EXPECT_TRUE(h.allowed()) << i;
    EXPECT_EQ(h.breaker.snapshot().half_open_calls, i);
  }
  // Refused checks are counted as well, so half_open_calls runs past the limit of 5.
  for (uint32_t i = 6; i <= 8; ++i) {
    EXPECT_FALSE(h.allowed()) << i;
    EXPECT_EQ(h.breaker.snapshot().half_open_calls, i);
  }
  EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
}

// The first block closes the breaker with two successes in a row; the second shows that one
// failure reopens it even after a success.
TEST(CircuitBreaker, HalfOpenTrialsDecide) {
  {
    Harness h;
    h.to_half_open();
    h.succeed(1);
    EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
    EXPECT_EQ(h.breaker.snapshot().success_count, 1u);
    h.succeed(1);
    const auto s = h.breaker.snapshot();
    EXPECT_EQ(s.state, CircuitState::Closed);
    EXPECT_EQ(s.failure_count, 0u);
    EXPECT_EQ(s.success_count, 0u);
    // A fresh run of failures is needed to open again.
    h.fail(4);
    EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  }
  {
    Harness h;
    h.to_half_open();
    h.succeed(1);
    h.advance(10);
    const uint64_t reopened = h.now->load();
    h.fail(1);
    const auto s = h.breaker.snapshot();
    EXPECT_EQ(s.state, CircuitState::Open);
    // Reopening takes a new opening time, so the full 30000 ms run again from here.
    EXPECT_EQ(s.opened_at_ms, reopened);
    EXPECT_EQ(s.success_count, 0u);
    h.advance(29999);
    EXPECT_FALSE(h.allowed());
    h.advance(1);
    EXPECT_TRUE(h.allowed());
    // The new period starts with no successes carried over.
    h.succeed(1);
    // One success is not enough: had the earlier one been kept, this would make two and close the
    // breaker.
    EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
  }
}

TEST(CircuitBreaker, UndecidedHalfOpenBeginsNewTrialPeriod) {
  Harness h;
  h.to_half_open();
  const uint64_t period_start = h.now->load();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(h.allowed());
  // The trials never report back (cancelled); the breaker must not stay shut for ever.
  h.advance(29999);
  EXPECT_FALSE(h.allowed());
  h.advance(1);
  // Like the check that ended Open, the one that starts a new period is admitted without being
  // counted, so five more trials follow.
  EXPECT_TRUE(h.allowed());
  auto s = h.breaker.snapshot();
  EXPECT_EQ(s.state, CircuitState::HalfOpen);
  EXPECT_EQ(s.half_open_calls, 0u);
  // opened_at_ms still holds the first opening, 30000 ms before the first period, so it does not
  // tell when the current trial period began.
  EXPECT_EQ(s.opened_at_ms + 30000, period_start);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(h.allowed());
  EXPECT_FALSE(h.allowed());
  h.succeed(2);
  EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
}

TEST(CircuitBreaker, EdgeSettings) {
  {
    SCOPED_TRACE("failure_threshold 0 opens on the first failure");
    Harness h(config(0));
    h.fail(1);
    EXPECT_EQ(h.breaker.state(), CircuitState::Open);
  }
  {
    SCOPED_TRACE("success_threshold 0 closes on the first trial success");
    Harness h(config(5, 0));
    h.to_half_open();
    h.succeed(1);
    EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  }
  {
    SCOPED_TRACE("half_open_max_requests 0 admits only the check that ended Open");
    Harness h(config(5, 2, 30000, 0));
    // The check made in here is the only one admitted in this period.
    h.to_half_open();
    EXPECT_FALSE(h.allowed());
    EXPECT_FALSE(h.allowed());
    // And once that lone trial is lost, the next period admits another.
    h.advance(30000);
    EXPECT_TRUE(h.allowed());
    EXPECT_FALSE(h.allowed());
  }
  {
    SCOPED_TRACE("reset_timeout_ms 0 moves to HalfOpen at the next check");
    Harness h(config(5, 2, 0));
    h.fail(5);
    EXPECT_EQ(h.breaker.state(), CircuitState::Open);
    EXPECT_TRUE(h.allowed());
    EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
  }
  {
    SCOPED_TRACE("a reset time beyond any clock keeps the breaker Open");
    // Opening time plus UINT64_MAX would wrap to one less than the opening time and look long
    // past, so this case fails if the deadline is worked out by such a sum.
    Harness h(config(5, 2, UINT64_MAX));
    h.fail(5);
    h.advance(1'000'000'000'000);
    EXPECT_FALSE(h.allowed());
  }
}

TEST(CircuitBreaker, ClockSetBackCountsAsResetTimePassed) {
  Harness h;
  h.fail(5);
  *h.now -= 3'600'000;
  // The clock now reads an hour before the opening. Waiting for it to catch up would keep the
  // breaker shut for that hour on top of the reset time.
  EXPECT_TRUE(h.allowed());
  EXPECT_EQ(h.breaker.state(), CircuitState::HalfOpen);
}

TEST(CircuitBreaker, ResetClosesFromAnyState) {
  for (const char* from : {"open", "half-open"}) {
    SCOPED_TRACE(from);
    Harness h;
    if (std::string_view(from) == "open") {
      h.fail(5);
    } else {
      h.to_half_open();
      // Seven checks and one success leave the trial counters above zero, so the zeros after
      // reset() mean something.
      for (int i = 0; i < 7; ++i) h.allowed();
      h.succeed(1);
    }
    const uint64_t opened = h.breaker.snapshot().opened_at_ms;
    h.breaker.reset();
    const auto s = h.breaker.snapshot();
    EXPECT_EQ(s.state, CircuitState::Closed);
    EXPECT_EQ(s.failure_count, 0u);
    EXPECT_EQ(s.success_count, 0u);
    EXPECT_EQ(s.half_open_calls, 0u);
    // reset() clears the counters but keeps the last opening time.
    EXPECT_EQ(s.opened_at_ms, opened);
    EXPECT_TRUE(h.allowed());
    h.fail(4);
    EXPECT_EQ(h.breaker.state(), CircuitState::Closed);
  }
}

TEST(CircuitBreaker, SystemClockIsTheDefault) {
  // No clock is passed, and a threshold of 1 makes the single failure below stamp the opening
  // time, which must lie between the two readings.
  CircuitBreaker breaker(config(1, 1, 60'000));
  const uint64_t before = CircuitBreaker::system_wall_clock_ms();
  breaker.record_failure();
  const uint64_t after = CircuitBreaker::system_wall_clock_ms();
  EXPECT_GE(breaker.snapshot().opened_at_ms, before);
  EXPECT_LE(breaker.snapshot().opened_at_ms, after);
  EXPECT_GT(before, 1'600'000'000'000u);  // milliseconds, not seconds
}

TEST(CircuitBreaker, ConcurrentChecksAdmitExactlyTheTrialBudget) {
  constexpr int kThreads = 8;
  constexpr uint32_t kFailures = 800;
  // The success threshold of 1000 plays no part, as no success is recorded. The threads share out
  // 800 failures evenly, 100 each, so a single lost update would leave the breaker Closed.
  Harness h(config(kFailures, 1000, 30000, 5));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (uint32_t i = 0; i < kFailures / kThreads; ++i) h.breaker.record_failure();
      });
    }
    for (auto& t : threads) t.join();
  }
  // No failure was lost: exactly the threshold opened it.
  EXPECT_EQ(h.breaker.state(), CircuitState::Open);
  EXPECT_EQ(h.breaker.snapshot().failure_count, kFailures);

  // Moved once, before the threads start. With the clock still after that, no second trial period
  // can begin and add to the admitted count.
  h.advance(30000);
  std::atomic<int> admitted{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          if (h.allowed()) ++admitted;
          (void)h.breaker.state();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // The check that ended Open, plus five trials.
  EXPECT_EQ(admitted.load(), 6);
  // 8 * 100 = 800 checks were made, and all but the one that ended Open are counted, which gives
  // 799.
  EXPECT_EQ(h.breaker.snapshot().half_open_calls, uint32_t{kThreads} * 100 - 1);
}
