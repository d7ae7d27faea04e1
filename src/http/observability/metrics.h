#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tessark {

// What HttpClient::metrics hands to the bindings. The ws_* fields, cb_open_count and
// queue_timeouts have no writer in this system and always read 0.
struct MetricsSnapshot {
  uint64_t http_requests = 0;
  double http_success_rate = 0.0;
  uint64_t http_avg_latency_us = 0;  // over successful requests only
  uint64_t http_retries = 0;
  double ws_connect_success_rate = 0.0;
  uint64_t ws_disconnects = 0;
  uint64_t ws_messages_sent = 0;
  uint64_t ws_messages_received = 0;
  uint64_t cb_open_count = 0;
  uint32_t queue_timeouts = 0;

  bool operator==(const MetricsSnapshot&) const = default;
};

// The request counters of one client. Every buffered execution ends in exactly one of
// record_success / record_failure; counters are relaxed atomics, so a snapshot taken while
// requests finish may pair a new `requests` with an old `successes`.
class ClientMetrics {
 public:
  using RetryCounter = std::atomic<uint64_t>;

  ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // Shared with the retry middleware, which holds it weakly and counts its retries into it.
  const std::shared_ptr<RetryCounter>& retry_counter() const { return retries_; }

  // An execution that ended with a response.
  void record_success(uint64_t latency_us);
  // Every other way out: error statuses, transport errors, breaker refusals, cancellations.
  void record_failure(uint64_t latency_us);
  // The re-run after a 421 answer.
  void add_retry();

  MetricsSnapshot snapshot() const;

 private:
  std::shared_ptr<RetryCounter> retries_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> successes_{0};
  std::atomic<uint64_t> total_latency_us_{0};
  // Kept beside the total so the average is taken over successes alone.
  std::atomic<uint64_t> success_latency_us_{0};
};

// Whole microseconds from `start` to now on the monotonic clock; 0 if the clock reads earlier.
uint64_t micros_since(std::chrono::steady_clock::time_point start);

}  // namespace tessark
