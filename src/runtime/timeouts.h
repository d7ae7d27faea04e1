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
  using Run = detail::CancellableRun;
  auto run = std::make_shared<Run>(co_await asio::this_coro::executor);
  asio::steady_timer timer(run->executor, millis_duration(limit_ms));
  timer.async_wait([run](asio::error_code ec) {
    if (!ec) run->call_off(RaceWinner::TimeLimit);
  });
  auto value = co_await detail::run_cancellable(run, std::move(work));
  timer.cancel();
  co_return value;
}

}  // namespace tessark
