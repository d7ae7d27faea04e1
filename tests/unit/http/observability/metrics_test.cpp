/*
 * Records outcomes with known latencies in a ClientMetrics and compares the figures that a
 * snapshot derives from them. The success rate is taken over all requests, while the average
 * latency covers successes only. The last test repeats this with several writers and a reader
 * running at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/observability/metrics.h"

using namespace tessark;

TEST(ClientMetrics, NewClientReadsAllZero) {
  ClientMetrics m;
  // Two default snapshots must compare equal, so a field that starts at something other than its
  // default shows up here.
  EXPECT_EQ(m.snapshot(), MetricsSnapshot{});
  m.record_failure(5000);
  m.record_failure(7000);
  // Failures alone: no division by zero, average over no successes is 0.
  const MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.http_requests, 2u);
  EXPECT_EQ(s.http_success_rate, 0.0);
  EXPECT_EQ(s.http_avg_latency_us, 0u);
}

TEST(ClientMetrics, RateAndAverageLatency) {
  struct Case {
    const char* name;
    std::vector<uint64_t> successes;
    std::vector<uint64_t> failures;
    double rate;
    uint64_t avg_us;
  };
  // In the first row 7000 / 3 is cut to 2333; in the second, 1 success in 4 requests gives 0.25
  // and the 27000 us of failures leave the average at 1000.
  const Case cases[] = {
      {"three successes, truncating average", {1000, 2000, 4000}, {}, 1.0, 2333},
      // Failed requests add to the total latency but not to the average of successes.
      {"failures do not skew the average", {1000}, {9000, 9000, 9000}, 0.25, 1000},
      {"mixed", {300, 600}, {1}, 2.0 / 3.0, 450},
  };
  for (const Case& c : cases) {
    ClientMetrics m;
    for (uint64_t us : c.successes) m.record_success(us);
    for (uint64_t us : c.failures) m.record_failure(us);
    const MetricsSnapshot s = m.snapshot();
    EXPECT_EQ(s.http_requests, c.successes.size() + c.failures.size()) << c.name;
    EXPECT_DOUBLE_EQ(s.http_success_rate, c.rate) << c.name;
    EXPECT_EQ(s.http_avg_latency_us, c.avg_us) << c.name;
    // Nothing in the engine writes these.
    EXPECT_EQ(s.ws_connect_success_rate, 0.0) << c.name;
    EXPECT_EQ(s.ws_disconnects + s.ws_messages_sent + s.ws_messages_received + s.cb_open_count, 0u) << c.name;
    EXPECT_EQ(s.queue_timeouts, 0u) << c.name;
  }
}

TEST(ClientMetrics, RetryCounterIsSharedWithTheRetryLayer) {
  ClientMetrics m;
  // A weak pointer suffices because m keeps the counter alive. The 3 added through it and the 1
  // from add_retry() land in the same counter.
  std::weak_ptr<ClientMetrics::RetryCounter> middleware_view = m.retry_counter();
  middleware_view.lock()->fetch_add(3);
  m.add_retry();
  EXPECT_EQ(m.snapshot().http_retries, 4u);
  EXPECT_EQ(m.snapshot().http_requests, 0u);
}

TEST(ClientMetrics, MicrosSinceNeverGoesNegative) {
  const auto now = std::chrono::steady_clock::now();
  // A start in the future must give 0; an unsigned result would otherwise wrap to a huge number.
  EXPECT_EQ(micros_since(now + std::chrono::hours(1)), 0u);
  EXPECT_GE(micros_since(now - std::chrono::milliseconds(5)), 5000u);
}

TEST(ClientMetrics, ConcurrentUpdatesAreNotLost) {
  ClientMetrics m;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  std::atomic<bool> rate_above_one{false};
  std::thread reader([&] {
    while (!done.load()) {
      // A snapshot that pairs a newer success count with an older request total would exceed 1.
      if (m.snapshot().http_success_rate > 1.0) rate_above_one = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread alternates and kPerThread is even, so each records 2500 of both kinds and
        // the rate is exactly 0.5.
        if ((i + t) % 2 == 0) {
          m.record_success(10);
        } else {
          m.record_failure(1000);
        }
        // True for i = 0, 100, ..., 4900: 50 times per thread, 400 in all.
        if (i % 100 == 0) m.add_retry();
      }
    });
  }
  // Writers are joined before done is set, so the reader keeps taking snapshots during all the
  // writes.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const MetricsSnapshot s = m.snapshot();
  EXPECT_FALSE(rate_above_one.load());
  EXPECT_EQ(s.http_requests, uint64_t{kThreads} * kPerThread);
  EXPECT_DOUBLE_EQ(s.http_success_rate, 0.5);
  EXPECT_EQ(s.http_avg_latency_us, 10u);
  EXPECT_EQ(s.http_retries, uint64_t{kThreads} * (kPerThread / 100));
}
