#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"
#include "runtime/watched_flag.h"

namespace tessark {

class TransportClient;

// Statistics of a monitor's window of round-trip times; all zero for an empty window.
struct RttStats {
  uint64_t avg_rtt_ms = 0;
  uint64_t min_rtt_ms = 0;
  uint64_t max_rtt_ms = 0;
  uint64_t jitter_ms = 0;      // mean absolute deviation from avg_rtt_ms
  double packet_loss_rate = 0.0;  // failed probes are not counted, so always 0
  uint64_t sample_count = 0;

  bool operator==(const RttStats&) const = default;
};

// Lower is better.
enum class QualityLevel : uint8_t { Excellent = 0, Good = 1, Fair = 2, Poor = 3, Bad = 4 };
std::string_view to_string(QualityLevel level);
// Jitter counts only for averages from 200 to 499 ms; an empty window is Bad.
QualityLevel level_from_stats(const RttStats& stats);

enum class QualityTrend : uint8_t { Unknown, Improving, Degrading, Stable };
std::string_view to_string(QualityTrend trend);
QualityTrend quality_trend(std::optional<QualityLevel> previous, QualityLevel current);

enum class ConnectionType : uint8_t { Wifi = 0, Cellular = 1, Ethernet = 2, Vpn = 3, Unknown = 4 };
std::string_view to_string(ConnectionType type);

// Times HEAD probes and keeps the last 50 round-trip times. It has no lock: probe and stats need
// exclusive use, which a shared monitor's owner must ensure.
class NetworkQualityMonitor {
 public:
  static constexpr size_t kMaxSamples = 50;

  // One probe of a full URL: the round-trip time in milliseconds or the failure.
  using Prober = std::function<asio::awaitable<Result<uint64_t>>(std::string url)>;

  // Probes through its own HTTP client: 5-second limit, no proxy, no redirects followed, so a probe
  // reaches only the URL it was given.
  NetworkQualityMonitor();
  // Probes through `prober` instead of the network (tests drive levels with scripted times).
  explicit NetworkQualityMonitor(Prober prober);
  NetworkQualityMonitor(NetworkQualityMonitor&&) noexcept;
  NetworkQualityMonitor& operator=(NetworkQualityMonitor&&) noexcept;
  ~NetworkQualityMonitor();

  // HEAD of base_url + suffix, joined without any check. 2xx and 404 add a sample; another status
  // is HttpError (empty body); no answer at all is Internal "HEAD <url>: <reason>".
  asio::awaitable<Result<uint64_t>> probe(std::string base_url, std::string_view suffix);
  // Computed only when a sample arrived since the last call.
  RttStats stats();
  // Appends one round-trip time, dropping the oldest from a full window.
  void record_sample(uint64_t rtt_ms);

  ConnectionType connection_type() const { return connection_type_; }

 private:
  std::optional<RttStats> cached_;
  std::vector<uint64_t> samples_;
  bool dirty_ = false;
  ConnectionType connection_type_ = ConnectionType::Unknown;
  std::shared_ptr<TransportClient> client_;
  std::string client_error_;  // why client_ could not be built
  Prober prober_;
};

// Receives each event of a monitor task (name and JSON text) synchronously on the task's thread.
using QualityEventSink = std::function<void(std::string_view event_type, std::string json)>;

// Probes base_url + "/" every interval_ms (the first at once; ticks missed during a slow probe are
// caught up back to back) and sends "quality_change" whenever the level differs from that of the
// last event. Failed probes are passed over. Ends when the flag turns true, when the sender goes,
// when cancelled through asio, or at once for an interval of 0.
asio::awaitable<void> quality_monitor_task(NetworkQualityMonitor monitor, std::string base_url, uint64_t interval_ms,
                                           QualityEventSink sink, WatchedFlag::Receiver shutdown);

// The "quality_change" payload: six members in ascending key order.
std::string quality_change_json(const RttStats& stats, QualityLevel level, std::optional<QualityLevel> previous);

}  // namespace tessark
