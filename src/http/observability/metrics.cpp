/*
 * Counts finished requests and their latency with independent relaxed atomics, and derives rates
 * and averages only when a snapshot is taken. Recording takes no lock, so the values in one
 * snapshot need not belong to the same instant. Retries live in a separately owned counter that
 * other code can also increment.
 */
#include "http/observability/metrics.h"

namespace tessark {

ClientMetrics::ClientMetrics() : retries_(std::make_shared<RetryCounter>(0)) {}

void ClientMetrics::record_success(uint64_t latency_us) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  successes_.fetch_add(1, std::memory_order_relaxed);
  total_latency_us_.fetch_add(latency_us, std::memory_order_relaxed);
  success_latency_us_.fetch_add(latency_us, std::memory_order_relaxed);
}

void ClientMetrics::record_failure(uint64_t latency_us) {
  // A failure leaves the success counters alone, so it lowers the success rate without moving the
  // reported average latency.
  requests_.fetch_add(1, std::memory_order_relaxed);
  total_latency_us_.fetch_add(latency_us, std::memory_order_relaxed);
}

void ClientMetrics::add_retry() { retries_->fetch_add(1, std::memory_order_relaxed); }

MetricsSnapshot ClientMetrics::snapshot() const {
  const uint64_t requests = requests_.load(std::memory_order_relaxed);
  const uint64_t successes = successes_.load(std::memory_order_relaxed);
  const uint64_t success_latency = success_latency_us_.load(std::memory_order_relaxed);
  MetricsSnapshot s;
  s.http_requests = requests;
  // Relaxed reads may see a success before its request; never report a rate above 1.
  s.http_success_rate = requests == 0 ? 0.0
                                      : static_cast<double>(successes < requests ? successes : requests) /
                                            static_cast<double>(requests);
  // Integer division drops the fraction: 3 successes totalling 1000 us report 333. The zero test
  // avoids dividing before the first success.
  s.http_avg_latency_us = successes == 0 ? 0 : success_latency / successes;
  s.http_retries = retries_->load(std::memory_order_relaxed);
  return s;
}

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace tessark
