#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>
#include <variant>

#include <asio.hpp>

#include "core/saturating.h"
#include "runtime/race.h"

namespace tessark {

// Waits for the duration on the calling coroutine's executor (huge durations saturate). True when
// the time passed, false when the wait was cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d);
inline asio::awaitable<bool> sleep_for_ms(uint64_t ms) { return sleep_for(millis_duration(ms)); }

namespace detail {

// Calls the run off once `limit_ms` has passed.
class TimeLimit {
 public:
  TimeLimit(const std::shared_ptr<CancellableRun>& run, uint64_t limit_ms)
      : timer_(run->executor, millis_duration(limit_ms)) {
    timer_.async_wait([run](asio::error_code ec) {
      if (!ec) run->call_off(RaceWinner::TimeLimit);
    });
  }
  ~TimeLimit() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace detail

// Runs `work` for at most `limit_ms` milliseconds: its value, or nullopt when the limit passed
// first (the work is then cancelled and awaited). A limit too large for the clock means none.
template <class T>
asio::awaitable<std::optional<RaceValue<T>>> with_timeout_ms(asio::awaitable<T> work, uint64_t limit_ms) {
  if (is_unbounded_millis(limit_ms)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(work);
    }
  }
  // A timer whose handler calls the work off, rather than a racing sleep.
  auto limited = detail::run_called_off<T, detail::TimeLimit>(std::move(work), limit_ms);
  auto outcome = co_await std::move(limited);
  co_return std::move(outcome.value);
}

}  // namespace tessark
