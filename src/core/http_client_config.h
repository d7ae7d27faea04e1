#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_reader.h"
#include "core/dns_config.h"
#include "core/proxy_config.h"
#include "core/redirect_config.h"
#include "core/retry_config.h"
#include "core/tls_config.h"

namespace tessark {

// The `pool` section.
struct PoolConfig {
  size_t max_idle_per_host = 10;
  uint64_t idle_timeout_secs = 30;
  bool keep_alive = true;
  uint64_t keep_alive_interval_secs = 20;  // TCP keep-alive idle time and probe interval

  bool operator==(const PoolConfig&) const = default;

  static ConfigResult<PoolConfig> from_json(ConfigReader& reader);
  static std::expected<PoolConfig, std::string> from_json(std::string_view text);
};

// The configuration document of one HTTP client. Values are kept as read (durations are not clamped).
struct HttpClientConfig {
  std::string base_url;  // prefixed to request URLs that do not begin with "http"
  uint64_t connect_timeout_ms = 10000;
  uint64_t response_timeout_ms = 30000;
  PoolConfig pool;
  TlsConfig tls;
  std::optional<DnsConfig> dns;  // absent: names resolved by the operating system
  std::optional<RetryConfig> retry;
  std::optional<CircuitBreakerConfig> circuit_breaker;
  uint32_t max_concurrency = 50;  // 0: no limit
  std::map<std::string, std::string> default_headers;
  std::optional<std::string> hostname_override;  // the Host header of every request
  std::optional<ProxyConfig> proxy;
  std::optional<RedirectConfig> redirect;
  std::optional<ProxyAuth> auth;  // basic credentials of every request
  std::optional<std::string> bearer_token;  // wins over `auth`
  bool msgpack = false;

  bool operator==(const HttpClientConfig&) const = default;

  static ConfigResult<HttpClientConfig> from_json(ConfigReader& reader);
  // The whole document; the error text ends in " at line L column C".
  static std::expected<HttpClientConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
