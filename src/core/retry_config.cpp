/*
 * Reads RetryConfig and CircuitBreakerConfig from JSON, each through a constant table that ties a
 * member to its names. For both types the text overload of from_json goes through
 * read_config_document to the reader overload, which passes the table to read_record. The tables
 * hold names only; the default values are the member initialisers in the header.
 */
#include "core/retry_config.h"

namespace tessark {

namespace {

constexpr Field<RetryConfig> kRetryFields[] = {
    field<&RetryConfig::max_attempts>("max_attempts", "maxAttempts"),
    field<&RetryConfig::backoff>("backoff"),
    field<&RetryConfig::min_backoff_ms>("min_backoff_ms", "minBackoffMs"),
    field<&RetryConfig::max_backoff_ms>("max_backoff_ms", "maxBackoffMs"),
    field<&RetryConfig::jitter>("jitter"),
};
constexpr RecordSpec<RetryConfig> kRetryRecord{"RetryConfig", kRetryFields};

// This record belongs to the client configuration and to the SSE configuration, so a name changed
// here changes in both.
constexpr Field<CircuitBreakerConfig> kBreakerFields[] = {
    field<&CircuitBreakerConfig::failure_threshold>("failure_threshold", "failureThreshold"),
    field<&CircuitBreakerConfig::success_threshold>("success_threshold", "successThreshold"),
    field<&CircuitBreakerConfig::reset_timeout_ms>("reset_timeout_ms", "resetTimeoutMs"),
    field<&CircuitBreakerConfig::half_open_max_requests>("half_open_max_requests", "halfOpenMaxRequests"),
};
constexpr RecordSpec<CircuitBreakerConfig> kBreakerRecord{"CircuitBreakerConfig", kBreakerFields};

}  // namespace

std::string_view to_string(BackoffKind kind) { return enum_name(kind); }

ConfigResult<RetryConfig> RetryConfig::from_json(ConfigReader& r) { return r.read_record(kRetryRecord); }

std::expected<RetryConfig, std::string> RetryConfig::from_json(std::string_view text) {
  // The address of an overloaded function is taken here; the parameter type of
  // read_config_document selects the ConfigReader& overload.
  return read_config_document<RetryConfig>(text, &RetryConfig::from_json);
}

ConfigResult<CircuitBreakerConfig> CircuitBreakerConfig::from_json(ConfigReader& r) {
  return r.read_record(kBreakerRecord);
}

std::expected<CircuitBreakerConfig, std::string> CircuitBreakerConfig::from_json(std::string_view text) {
  return read_config_document<CircuitBreakerConfig>(text, &CircuitBreakerConfig::from_json);
}

}  // namespace tessark
