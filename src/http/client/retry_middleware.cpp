/*
 * Repeats a request while its outcome looks temporary. A configuration is first turned into fixed
 * limits; the loop in handle then sends, classifies the status or error, drops an unwanted
 * response, sleeps for the computed backoff and counts the retry. The object is never changed
 * after construction, so concurrent requests can share it; the random engine is kept per thread
 * instead.
 */
#include "http/client/retry_middleware.h"

#include <limits>
#include <random>

#include "core/saturating.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace {

// Far beyond any sensible wait, and safe to add to any clock reading.
constexpr uint64_t kMaxWaitMs = 100ull * 365 * 24 * 3600 * 1000;

RetryMiddleware::Duration millis(uint64_t ms) {
  // The clamp comes before the cast and the conversion to nanoseconds: the cap of about 3.15e12 ms
  // becomes 3.15e18 ns, still below the int64 limit of 9.22e18.
  return std::chrono::milliseconds(static_cast<int64_t>(ms > kMaxWaitMs ? kMaxWaitMs : ms));
}

// SplitMix64: eight bytes of state per thread, where mt19937_64 took 2.5 KB of the library's
// static TLS block, which a dlopen'ed addon must fit into.
struct SmallEngine {
  using result_type = uint64_t;
  uint64_t state;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  result_type operator()() {
    // The odd increment takes state through all 2^64 values before it repeats, so every seed
    // works, zero included.
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

SmallEngine seeded_engine() {
  std::random_device device;
  return SmallEngine{(static_cast<uint64_t>(device()) << 32) ^ device()};
}

double draw_unit() {
  thread_local SmallEngine engine = seeded_engine();
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Result<std::shared_ptr<const RetryMiddleware>> RetryMiddleware::from_config(const RetryConfig& config,
                                                                            std::weak_ptr<RetryCounter> counter) {
  Duration min = millis(config.min_backoff_ms);
  Duration max = millis(config.max_backoff_ms);
  Jitter jitter = Jitter::None;
  switch (config.backoff) {
    case BackoffKind::Fixed:
      // Equal bounds cap every doubling at min, which keeps the wait constant; max_backoff_ms is
      // ignored here, even when it is below min.
      max = min;
      break;
    case BackoffKind::DecorrelatedJitter:
      jitter = Jitter::Full;
      [[fallthrough]];
    case BackoffKind::Exponential:
      if (config.max_backoff_ms < config.min_backoff_ms) {
        return fail(TessarkError::invalid_config("retry.max_backoff_ms (" + std::to_string(config.max_backoff_ms) +
                                                 ") is below retry.min_backoff_ms (" +
                                                 std::to_string(config.min_backoff_ms) + ")"));
      }
      break;
  }
  return std::make_shared<const RetryMiddleware>(config.max_attempts, min, max, jitter, std::move(counter));
}

RetryMiddleware::Duration RetryMiddleware::backoff(uint32_t n, double unit) const {
  // The shift is only defined below 64, so larger n use a fixed factor. With min 100 ms and max
  // 1000 ms, n = 3 gives 800 ms and n = 4 gives 1600, cut to 1000.
  uint64_t factor = n >= 32 ? std::numeric_limits<uint32_t>::max() : (uint64_t{1} << n);
  if (factor > std::numeric_limits<uint32_t>::max()) factor = std::numeric_limits<uint32_t>::max();
  uint64_t grown = saturating_mul(static_cast<uint64_t>(min_interval_.count()), factor);
  Duration interval = grown >= static_cast<uint64_t>(max_interval_.count()) ? max_interval_ : Duration(grown);
  if (jitter_ == Jitter::Full) {
    // Written as a negation so that NaN also becomes 0; casting NaN to an integer would be
    // undefined.
    if (!(unit >= 0.0)) unit = 0.0;
    if (unit > 1.0) unit = 1.0;
    interval = Duration(static_cast<int64_t>(static_cast<double>(interval.count()) * unit));
  }
  return interval;
}

bool RetryMiddleware::is_retryable_failure(const TransportError& e) {
  switch (e.origin()) {
    case TransportError::Origin::Curl:
    case TransportError::Origin::Lookup:
      break;
    default:
      return false;  // builder, redirect, cancelled, closed
  }
  if (e.is_connect()) return true;
  if (e.is_timeout()) return true;
  return e.is_request() && (e.is_connection_closed() || e.is_connection_reset());
}

asio::awaitable<std::expected<TransportResponse, ChainError>> RetryMiddleware::handle(
    PreparedRequest request, const TransportClient& next) const {
  for (uint32_t n = 0;; ++n) {
    SendResult outcome = co_await next.send(request);
    const bool retryable = outcome ? is_retryable_status(outcome->status()) : is_retryable_failure(outcome.error());
    // n counts retries already made, so a limit of 3 allows four sends. A retryable status on the
    // last one is still returned as a response, not as an error.
    if (!retryable || n >= max_retries_) {
      if (outcome) co_return std::move(*outcome);
      if (n == 0) co_return std::unexpected(ChainError(RetryError::error(std::move(outcome.error()))));
      co_return std::unexpected(ChainError(RetryError::with_retries(n, std::move(outcome.error()))));
    }
    // Its body is not wanted; letting go now frees the connection during the wait.
    if (outcome) co_await outcome->discard();
    double unit = jitter_ == Jitter::Full ? draw_unit() : 0.0;
    if (!co_await sleep_for(backoff(n, unit))) co_return std::unexpected(ChainError(TransportError::cancelled()));
    // Counted only after a completed wait, so a cancelled one adds nothing; if the counter's owner
    // is gone, the retry still goes ahead.
    if (auto counter = retry_counter_.lock()) counter->fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace tessark
