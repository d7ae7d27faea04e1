/*
 * Times HEAD requests and condenses the latest results into RTT statistics. A probe goes through
 * the injected prober if there is one, otherwise through the client built by the default
 * constructor. A successful probe lands in the window through record_sample, which marks the
 * cached statistics stale, and stats() recomputes them when next asked. A failed probe changes
 * neither window nor cache.
 */
#include "http/observability/network_quality_monitor.h"

#include <algorithm>
#include <chrono>

#include "http/transport/tls_settings.h"
#include "http/transport/transport_client.h"

namespace tessark {

namespace {

// Bounds the whole probe, connecting included: a server that accepts and never answers must not
// hold the monitor (and the lock of a shared one).
constexpr uint64_t kProbeTimeoutMs = 5000;

asio::awaitable<Result<uint64_t>> http_probe(std::shared_ptr<TransportClient> client, std::string url) {
  PreparedRequest request("HEAD", url);
  request.set_timeout_ms(kProbeTimeoutMs);
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client->send(std::move(request));
  // Taken before discard(), so the time spent releasing the response is not part of the round
  // trip.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!sent) co_return fail(TessarkError::internal("HEAD " + url + ": " + error_chain_text(sent.error())));
  const uint16_t status = sent->status();
  // Lets the connection go back to the pool for the next probe.
  co_await sent->discard();
  // A 404 still shows that the server answered, so its time counts. With redirects off, a 301
  // arrives here as it is and becomes an error.
  if (!((status >= 200 && status <= 299) || status == 404)) co_return fail(TessarkError::http_error(status, {}));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Whole milliseconds, rounded down: 12.9 ms gives 12 and anything under 1 ms gives 0.
  co_return ms < 0 ? uint64_t{0} : static_cast<uint64_t>(ms);
}

}  // namespace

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

NetworkQualityMonitor::NetworkQualityMonitor() {
  samples_.reserve(kMaxSamples);
  TransportClient::Options options;
  options.connect_timeout_ms = kProbeTimeoutMs;
  options.proxy.source = ProxySetup::Source::Direct;
  options.redirect.follow = false;
  // The platform's trust roots, as every other client of the library has them.
  if (auto tls = TlsSettings::from_config(TlsConfig{})) {
    options.tls = std::move(*tls);
  } else {
    // Construction still succeeds; client_ stays null and every later probe reports this text.
    client_error_ = "probe client unavailable: " + tls.error().display();
    return;
  }
  auto built = TransportClient::create(std::move(options));
  if (built) {
    client_ = std::move(*built);
  } else {
    client_error_ = "probe client unavailable: " + built.error().display();
  }
}

NetworkQualityMonitor::NetworkQualityMonitor(Prober prober) : prober_(std::move(prober)) {
  samples_.reserve(kMaxSamples);
}

NetworkQualityMonitor::NetworkQualityMonitor(NetworkQualityMonitor&&) noexcept = default;
NetworkQualityMonitor& NetworkQualityMonitor::operator=(NetworkQualityMonitor&&) noexcept = default;
NetworkQualityMonitor::~NetworkQualityMonitor() = default;

// The coroutine reads suffix only once it is awaited, so the viewed text must live until then.
asio::awaitable<Result<uint64_t>> NetworkQualityMonitor::probe(std::string base_url, std::string_view suffix) {
  std::string url = std::move(base_url);
  url += suffix;
  // Built first because url is moved away below; it is the result only when there is neither
  // prober nor client.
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
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin());
  samples_.push_back(rtt_ms);
  dirty_ = true;
}

RttStats NetworkQualityMonitor::stats() {
  if (samples_.empty()) return RttStats{};
  if (!dirty_) return cached_.value_or(RttStats{});
  const uint64_t n = samples_.size();
  // 128 bits, because a sum of large 64-bit samples could overflow 64.
  unsigned __int128 sum = 0;
  for (uint64_t s : samples_) sum += s;
  RttStats out;
  out.sample_count = n;
  out.avg_rtt_ms = static_cast<uint64_t>(sum / n);
  unsigned __int128 deviation = 0;
  // Subtracts the smaller from the larger, since an unsigned difference would wrap. Samples 10, 20
  // and 61 average 30 (91 / 3), deviate by 20 + 10 + 31 = 61 and give a jitter of 20.
  for (uint64_t s : samples_) deviation += s > out.avg_rtt_ms ? s - out.avg_rtt_ms : out.avg_rtt_ms - s;
  out.jitter_ms = static_cast<uint64_t>(deviation / n);
  auto [lo, hi] = std::minmax_element(samples_.begin(), samples_.end());
  out.min_rtt_ms = *lo;
  out.max_rtt_ms = *hi;
  cached_ = out;
  dirty_ = false;
  return out;
}

}  // namespace tessark
