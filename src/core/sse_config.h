#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_reader.h"
#include "core/retry_config.h"

namespace tessark {

enum class SseMethod : uint8_t { GET, POST };

std::string_view to_string(SseMethod method);
template <>
struct EnumNames<SseMethod> {
  static constexpr std::string_view names[] = {"GET", "POST"};
};

// The reconnection policy of an SSE client.
struct SseReconnectConfig {
  uint32_t max_retries = 10;
  uint64_t initial_delay_ms = 1000;
  uint64_t max_delay_ms = 30000;
  double backoff_multiplier = 2.0;  // any number, not range-checked

  bool operator==(const SseReconnectConfig&) const = default;

  static ConfigResult<SseReconnectConfig> from_json(ConfigReader& reader);
  static std::expected<SseReconnectConfig, std::string> from_json(std::string_view text);
};

// The configuration document of one Server-Sent-Events connection.
struct SseClientConfig {
  std::string url;  // required
  SseMethod method = SseMethod::GET;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  std::optional<SseReconnectConfig> reconnect;  // absent: the defaults of SseReconnectConfig
  uint64_t timeout_ms = 30000;
  std::optional<CircuitBreakerConfig> circuit_breaker;  // read and checked, never consulted

  bool operator==(const SseClientConfig&) const = default;

  static ConfigResult<SseClientConfig> from_json(ConfigReader& reader);
  // The whole document: nothing but whitespace may follow the record.
  static std::expected<SseClientConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
