#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio.hpp>

#include "core/retry_config.h"
#include "core/tessark_error.h"
#include "http/client/classify_error.h"
#include "http/client/retrying_transport.h"
#include "http/transport/transport_client.h"

namespace tessark {

// The retry layer of a transport: sends a copy of the request, and after a retryable status or a
// transient failure waits a backoff interval and sends another copy, up to `max_retries` times.
// Immutable and shared by every request of its transport.
class RetryMiddleware {
 public:
  enum class Jitter : uint8_t { None, Full };
  using Duration = std::chrono::nanoseconds;

  RetryMiddleware(uint32_t max_retries, Duration min_interval, Duration max_interval, Jitter jitter,
                  std::weak_ptr<RetryCounter> retry_counter)
      : max_retries_(max_retries),
        min_interval_(min_interval),
        max_interval_(max_interval),
        jitter_(jitter),
        retry_counter_(std::move(retry_counter)) {}

  // Fixed waits min_backoff_ms every time; Exponential doubles from min to max; DecorrelatedJitter
  // doubles the same way and draws each wait uniformly below that. A max below min is refused for
  // the two growing kinds (InvalidConfig).
  static Result<std::shared_ptr<const RetryMiddleware>> from_config(const RetryConfig& config,
                                                                    std::weak_ptr<RetryCounter> retry_counter);

  // Gives up with the last response unchanged, or with RetryError (Error after one attempt,
  // WithRetries after retries). Abandoning the task stops it at once, in a wait too.
  asio::awaitable<std::expected<TransportResponse, ChainError>> handle(PreparedRequest request,
                                                                       const TransportClient& next) const;

  // The wait before retry n + 1 when n retries have been made; `unit` is the jitter draw in [0, 1).
  Duration backoff(uint32_t n, double unit) const;

  static bool is_retryable_status(uint16_t status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }
  // Connection failures (lookup, connect, proxy, TLS, pins), time-outs, and a connection closed,
  // reset or aborted while the request was sent or its head awaited.
  static bool is_retryable_failure(const TransportError& error);

  uint32_t max_retries() const { return max_retries_; }
  Duration min_interval() const { return min_interval_; }
  Duration max_interval() const { return max_interval_; }
  Jitter jitter() const { return jitter_; }

 private:
  uint32_t max_retries_;
  Duration min_interval_;
  Duration max_interval_;
  Jitter jitter_;
  std::weak_ptr<RetryCounter> retry_counter_;
};

}  // namespace tessark
