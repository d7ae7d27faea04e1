#include "http/observability/quality_monitor_task.h"

#include <chrono>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "core/saturating.h"
#include "http/observability/quality_change_json.h"
#include "http/observability/quality_level.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"

namespace tessark {

namespace {

asio::awaitable<bool> timer_fired(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t,
                                            std::chrono::steady_clock::duration d) {
  if (t > std::chrono::steady_clock::time_point::max() - d) return std::chrono::steady_clock::time_point::max();
  return t + d;
}

}  // namespace

asio::awaitable<void> quality_monitor_task(NetworkQualityMonitor monitor, std::string base_url, uint64_t interval_ms,
                                           QualityEventSink sink, WatchedFlag::Receiver shutdown) {
  if (interval_ms == 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto period = millis_duration(interval_ms);
  // Ticks are due on a fixed schedule, so those missed during a slow probe fire at once.
  auto next_tick = std::chrono::steady_clock::now();
  std::optional<QualityLevel> previous;

  for (;;) {
    timer.expires_at(next_tick);
    auto woke = co_await first_of(timer_fired(timer), shutdown.changed());
    if (co_await this_coro_cancelled()) co_return;
    if (woke.index() == 1) {
      // false: the sender is gone, so nobody could stop this task any more.
      if (!std::get<1>(woke) || shutdown.value()) co_return;
      continue;
    }
    if (!std::get<0>(woke)) co_return;
    next_tick = later(next_tick, period);

    auto rtt = co_await monitor.probe(base_url, "/");
    // Cancelled while probing: whatever the probe gave is no longer wanted.
    if (co_await this_coro_cancelled()) co_return;
    if (!rtt) continue;
    const RttStats stats = monitor.stats();
    const QualityLevel level = level_from_stats(stats);
    if (previous == level) continue;
    if (sink) {
      try {
        sink("quality_change", quality_change_json(monitor.stats(), level, previous));
      } catch (...) {
      }
    }
    previous = level;
  }
}

}  // namespace tessark
