/*
 * Clamps a duration between zero and a millisecond cap, then waits on a timer whose cancellation
 * comes back as false, not an exception.
 */
#include "runtime/timeouts.h"

namespace tessark {

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d) {
  const auto cap = millis_duration(UINT64_MAX);
  if (d > cap) d = cap;
  if (d < std::chrono::steady_clock::duration::zero()) d = {};
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace tessark
