#include "core/retry_config.h"

#include <array>

namespace tessark {

namespace {

constexpr std::array<std::string_view, 3> kBackoffNames = {"Fixed", "Exponential", "DecorrelatedJitter"};

constexpr FieldSpec kRetryFields[] = {
    {"max_attempts", "maxAttempts", FieldPresence::Defaulted},
    {"backoff", "", FieldPresence::Defaulted},
    {"min_backoff_ms", "minBackoffMs", FieldPresence::Defaulted},
    {"max_backoff_ms", "maxBackoffMs", FieldPresence::Defaulted},
    {"jitter", "", FieldPresence::Defaulted},
};
constexpr RecordShape kRetryShape{"RetryConfig", kRetryFields};

constexpr FieldSpec kBreakerFields[] = {
    {"failure_threshold", "failureThreshold", FieldPresence::Defaulted},
    {"success_threshold", "successThreshold", FieldPresence::Defaulted},
    {"reset_timeout_ms", "resetTimeoutMs", FieldPresence::Defaulted},
    {"half_open_max_requests", "halfOpenMaxRequests", FieldPresence::Defaulted},
};
constexpr RecordShape kBreakerShape{"CircuitBreakerConfig", kBreakerFields};

}  // namespace

std::string_view to_string(BackoffKind kind) { return kBackoffNames[static_cast<size_t>(kind)]; }

ConfigResult<BackoffKind> backoff_kind_from_json(ConfigReader& reader) {
  auto index = reader.read_enum(kBackoffNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<BackoffKind>(*index);
}

ConfigResult<RetryConfig> RetryConfig::from_json(ConfigReader& r) {
  RetryConfig c;
  auto st = r.read_record(kRetryShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.max_attempts, r.read_u32());
      case 1: return assign_to(c.backoff, backoff_kind_from_json(r));
      case 2: return assign_to(c.min_backoff_ms, r.read_u64());
      case 3: return assign_to(c.max_backoff_ms, r.read_u64());
      default: return assign_to(c.jitter, r.read_bool());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<RetryConfig, std::string> RetryConfig::from_json(std::string_view text) {
  return read_config_document<RetryConfig>(text, &RetryConfig::from_json);
}

ConfigResult<CircuitBreakerConfig> CircuitBreakerConfig::from_json(ConfigReader& r) {
  CircuitBreakerConfig c;
  auto st = r.read_record(kBreakerShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.failure_threshold, r.read_u32());
      case 1: return assign_to(c.success_threshold, r.read_u32());
      case 2: return assign_to(c.reset_timeout_ms, r.read_u64());
      default: return assign_to(c.half_open_max_requests, r.read_u32());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<CircuitBreakerConfig, std::string> CircuitBreakerConfig::from_json(std::string_view text) {
  return read_config_document<CircuitBreakerConfig>(text, &CircuitBreakerConfig::from_json);
}

}  // namespace tessark
