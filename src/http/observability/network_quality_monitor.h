#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"
#include "http/observability/quality_level.h"

namespace tessark {

class TransportClient;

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

}  // namespace tessark
