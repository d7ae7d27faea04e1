/*
 * Reads the configuration of a Server-Sent-Events connection and its reconnection policy from
 * JSON. Each record has a constant table of member names, which its reader overload of from_json
 * passes to read_record; the text overloads reach the same table through read_config_document. The
 * member types carry the nesting: reconnect and circuit_breaker are optional records within the
 * SSE record.
 */
#include "core/sse_config.h"

namespace tessark {

namespace {

constexpr Field<SseReconnectConfig> kReconnectFields[] = {
    field<&SseReconnectConfig::max_retries>("max_retries", "maxRetries"),
    field<&SseReconnectConfig::initial_delay_ms>("initial_delay_ms", "initialDelayMs"),
    field<&SseReconnectConfig::max_delay_ms>("max_delay_ms", "maxDelayMs"),
    field<&SseReconnectConfig::backoff_multiplier>("backoff_multiplier", "backoffMultiplier"),
};
constexpr RecordSpec<SseReconnectConfig> kReconnectRecord{"SseReconnectConfig", kReconnectFields};

// Only url is marked kRequired. An absent body or reconnect is a state of its own, since those
// members are optionals and not plain values with a default.
constexpr Field<SseClientConfig> kSseFields[] = {
    field<&SseClientConfig::url>("url", "", kRequired),
    field<&SseClientConfig::method>("method"),
    field<&SseClientConfig::headers>("headers"),
    field<&SseClientConfig::body>("body"),
    field<&SseClientConfig::reconnect>("reconnect"),
    field<&SseClientConfig::timeout_ms>("timeout_ms", "timeoutMs"),
    field<&SseClientConfig::circuit_breaker>("circuit_breaker", "circuitBreaker"),
};
constexpr RecordSpec<SseClientConfig> kSseRecord{"SseClientConfig", kSseFields};

}  // namespace

std::string_view to_string(SseMethod method) { return enum_name(method); }

ConfigResult<SseReconnectConfig> SseReconnectConfig::from_json(ConfigReader& r) {
  return r.read_record(kReconnectRecord);
}

std::expected<SseReconnectConfig, std::string> SseReconnectConfig::from_json(std::string_view text) {
  return read_config_document<SseReconnectConfig>(text, &SseReconnectConfig::from_json);
}

ConfigResult<SseClientConfig> SseClientConfig::from_json(ConfigReader& r) { return r.read_record(kSseRecord); }

std::expected<SseClientConfig, std::string> SseClientConfig::from_json(std::string_view text) {
  return read_config_document<SseClientConfig>(text, &SseClientConfig::from_json);
}

}  // namespace tessark
