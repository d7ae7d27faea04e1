/*
 * Measures round-trip times with HEAD requests, keeps a bounded window of them and grades the
 * connection from their average and jitter. A periodic task owns a monitor, probes on each tick,
 * recomputes the statistics and tells a sink only when the grade changes. Failed probes add no
 * sample, so the grade rests on answered ones alone. The monitor has no locking of its own, so
 * callers sharing one must serialize their calls.
 */
#include "http/observability/network_quality.h"

#include <algorithm>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>

#include "core/json_writer.h"
#include "core/saturating.h"
#include "http/transport/transport_client.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"

namespace tessark {

namespace {

// Bounds the whole probe, connecting included: a server that accepts and never answers must not
// hold the monitor (and the lock of a shared one).
constexpr uint64_t kProbeTimeoutMs = 5000;

asio::awaitable<Result<uint64_t>> http_probe(std::shared_ptr<TransportClient> client, std::string url) {
  // The URL is copied rather than moved because the error text below still needs it.
  PreparedRequest request("HEAD", url);
  request.set_timeout_ms(kProbeTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(request));
  // Taken before the response is discarded, so draining it does not count towards the round trip.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!sent) co_return fail(TessarkError::internal("HEAD " + url + ": " + error_chain_text(sent.error())));
  const uint16_t status = sent->status();
  // Lets the connection go back to the pool for the next probe.
  co_await sent->discard();
  // A 404 still proves that the server answered, so it counts as a valid measurement; any other
  // status outside 200 to 299 is an error and yields no sample.
  if (!((status >= 200 && status <= 299) || status == 404)) co_return fail(TessarkError::http_error(status, {}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms);
}

asio::awaitable<bool> timer_fired(asio::steady_timer& timer) {
  // as_tuple delivers a cancelled wait as an error code instead of an exception, which turns it
  // into a plain false.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::chrono::steady_clock::time_point later(std::chrono::steady_clock::time_point t,
                                            std::chrono::steady_clock::duration d) {
  // Compares by subtracting from the maximum, since computing t + d first could overflow with a
  // huge interval.
  if (t > std::chrono::steady_clock::time_point::max() - d) return std::chrono::steady_clock::time_point::max();
  return t + d;
}

}  // namespace

// ---- levels, trends, connection types

std::string_view to_string(QualityLevel level) {
  switch (level) {
    case QualityLevel::Excellent: return "Excellent";
    case QualityLevel::Good: return "Good";
    case QualityLevel::Fair: return "Fair";
    case QualityLevel::Poor: return "Poor";
    case QualityLevel::Bad: break;
  }
  return "Bad";
}

QualityLevel level_from_stats(const RttStats& stats) {
  // No samples means nothing has answered yet, and the zero average must not be graded Excellent.
  if (stats.sample_count == 0) return QualityLevel::Bad;
  const uint64_t a = stats.avg_rtt_ms;
  if (a < 80) return QualityLevel::Excellent;
  if (a < 200) return QualityLevel::Good;
  if (a >= 1000) return QualityLevel::Bad;
  // Jitter matters only once the average reaches 200 ms: an average of 250 with jitter 150 is
  // Poor, while an average of 150 with the same jitter stays Good.
  if (a >= 500 || stats.jitter_ms >= 150) return QualityLevel::Poor;
  return QualityLevel::Fair;
}

std::string_view to_string(QualityTrend trend) {
  switch (trend) {
    case QualityTrend::Improving: return "improving";
    case QualityTrend::Degrading: return "degrading";
    case QualityTrend::Stable: return "stable";
    case QualityTrend::Unknown: break;
  }
  return "unknown";
}

QualityTrend quality_trend(std::optional<QualityLevel> previous, QualityLevel current) {
  if (!previous) return QualityTrend::Unknown;
  // Relies on the levels being declared from best to worst, so that a smaller value is a better
  // grade. Reordering them would swap the trends.
  if (current < *previous) return QualityTrend::Improving;
  if (current > *previous) return QualityTrend::Degrading;
  return QualityTrend::Stable;
}

std::string_view to_string(ConnectionType type) {
  switch (type) {
    case ConnectionType::Wifi: return "Wifi";
    case ConnectionType::Cellular: return "Cellular";
    case ConnectionType::Ethernet: return "Ethernet";
    case ConnectionType::Vpn: return "Vpn";
    case ConnectionType::Unknown: break;
  }
  return "Unknown";
}

// ---- the monitor

NetworkQualityMonitor::NetworkQualityMonitor() {
  samples_.reserve(kMaxSamples);
  TransportClient::Options options;
  options.connect_timeout_ms = kProbeTimeoutMs;
  // Probes go direct and follow no redirect, so the time covers one exchange with the named host;
  // a 301 therefore counts as a failed probe.
  options.proxy.source = ProxySetup::Source::Direct;
  options.redirect.follow = false;
  auto built = TransportClient::create(std::move(options));
  if (built) {
    client_ = std::move(*built);
  } else {
    // A constructor has no result to return, so the failure is kept here and every later probe
    // reports it.
    client_error_ = "probe client unavailable: " + built.error().display();
  }
}

NetworkQualityMonitor::NetworkQualityMonitor(Prober prober) : prober_(std::move(prober)) {
  samples_.reserve(kMaxSamples);
}

NetworkQualityMonitor::NetworkQualityMonitor(NetworkQualityMonitor&&) noexcept = default;
NetworkQualityMonitor& NetworkQualityMonitor::operator=(NetworkQualityMonitor&&) noexcept = default;
NetworkQualityMonitor::~NetworkQualityMonitor() = default;

asio::awaitable<Result<uint64_t>> NetworkQualityMonitor::probe(std::string base_url, std::string_view suffix) {
  std::string url = std::move(base_url);
  url += suffix;
  // The fallback error is built first because both branches below move the URL away. It is what
  // the caller gets when there is neither a prober nor a client.
  Result<uint64_t> rtt = fail(TessarkError::internal("HEAD " + url + ": " + client_error_));
  if (prober_) {
    rtt = co_await prober_(std::move(url));
  } else if (client_) {
    rtt = co_await http_probe(client_, std::move(url));
  }
  if (rtt) record_sample(*rtt);
  co_return rtt;
}

void NetworkQualityMonitor::record_sample(uint64_t rtt_ms) {
  // Drops the oldest sample to keep the window at kMaxSamples; the shift this causes is bounded by
  // the same constant.
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
  samples_.push_back(rtt_ms);
  dirty_ = true;
}

RttStats NetworkQualityMonitor::stats() {
  if (samples_.empty()) return RttStats{};
  // Reuses the last result until a new sample arrives, so repeated calls between probes cost no
  // pass over the window.
  if (!dirty_) return cached_.value_or(RttStats{});
  const uint64_t n = samples_.size();
  // The 128-bit sum cannot overflow even if an injected prober returns values near the 64-bit
  // maximum.
  unsigned __int128 sum = 0;
  for (uint64_t s : samples_) sum += s;
  RttStats out;
  out.sample_count = n;
  out.avg_rtt_ms = static_cast<uint64_t>(sum / n);
  unsigned __int128 deviation = 0;
  // Jitter is the mean distance from the average, subtracted larger minus smaller because the
  // values are unsigned. Samples 100, 200 and 330 average 210, and their distances 110, 10 and 120
  // give a jitter of 80.
  for (uint64_t s : samples_) deviation += s > out.avg_rtt_ms ? s - out.avg_rtt_ms : out.avg_rtt_ms - s;
  out.jitter_ms = static_cast<uint64_t>(deviation / n);
  auto [lo, hi] = std::minmax_element(samples_.begin(), samples_.end());
  out.min_rtt_ms = *lo;
  out.max_rtt_ms = *hi;
  cached_ = out;
  dirty_ = false;
  return out;
}

// ---- the periodic task

std::string quality_change_json(const RttStats& stats, QualityLevel level, std::optional<QualityLevel> previous) {
  json::Writer w;
  w.begin_object();
  w.key("avg_rtt_ms").unsigned_integer(stats.avg_rtt_ms);
  w.key("jitter_ms").unsigned_integer(stats.jitter_ms);
  w.key("level").string(to_string(level));
  w.key("previous_level");
  if (previous) {
    w.string(to_string(*previous));
  } else {
    w.null();
  }
  w.key("sample_count").unsigned_integer(stats.sample_count);
  w.key("trend").string(to_string(quality_trend(previous, level)));
  w.end_object();
  return w.take();
}

asio::awaitable<void> quality_monitor_task(NetworkQualityMonitor monitor, std::string base_url, uint64_t interval_ms,
                                           QualityEventSink sink, ShutdownReceiver shutdown) {
  // An interval of 0 turns monitoring off; otherwise the loop below would probe without pause.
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
      // The shutdown value changed but is still false. next_tick has not moved, so the wait
      // resumes towards the same deadline.
      continue;
    }
    if (!std::get<0>(woke)) co_return;
    // Advances from the due time, not from now. With a 1000 ms period and a probe lasting 2500 ms,
    // the ticks due at 1000 and 2000 follow without a wait, and then the schedule is met again if
    // probes are quick.
    next_tick = later(next_tick, period);

    auto rtt = co_await monitor.probe(base_url, "/");
    // Cancelled while probing: whatever the probe gave is no longer wanted.
    if (co_await this_coro_cancelled()) co_return;
    // A failed probe emits no event and keeps the previous level.
    if (!rtt) continue;
    const RttStats stats = monitor.stats();
    const QualityLevel level = level_from_stats(stats);
    // An empty previous never equals a level, so the first successful probe is always a change;
    // its event has a null previous_level and the trend "unknown".
    if (previous == level) continue;
    if (sink) {
      try {
        // An exception from the sink is swallowed so that one failing consumer cannot end the
        // monitoring.
        sink("quality_change", quality_change_json(monitor.stats(), level, previous));
      } catch (...) {
      }
    }
    // Updated even if the sink threw or none is set, so each change is offered once and not
    // repeated on the next tick.
    previous = level;
  }
}

}  // namespace tessark
