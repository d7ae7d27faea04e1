#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/config_reader.h"

namespace tessark {

enum class BackoffKind : uint8_t { Fixed, Exponential, DecorrelatedJitter };

std::string_view to_string(BackoffKind kind);
template <>
struct EnumNames<BackoffKind> {
  static constexpr std::string_view names[] = {"Fixed", "Exponential", "DecorrelatedJitter"};
};

// The `retry` section.
struct RetryConfig {
  uint32_t max_attempts = 3;  // retries after the first attempt
  BackoffKind backoff = BackoffKind::Fixed;
  uint64_t min_backoff_ms = 100;
  uint64_t max_backoff_ms = 10000;
  bool jitter = true;  // read and checked, never consulted: `backoff` decides randomisation

  bool operator==(const RetryConfig&) const = default;

  static ConfigResult<RetryConfig> from_json(ConfigReader& reader);
  static std::expected<RetryConfig, std::string> from_json(std::string_view text);
};

// The `circuit_breaker` section (of the client configuration and of the SSE configuration).
struct CircuitBreakerConfig {
  uint32_t failure_threshold = 5;
  uint32_t success_threshold = 2;
  uint64_t reset_timeout_ms = 30000;
  uint32_t half_open_max_requests = 5;

  bool operator==(const CircuitBreakerConfig&) const = default;

  static ConfigResult<CircuitBreakerConfig> from_json(ConfigReader& reader);
  static std::expected<CircuitBreakerConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
