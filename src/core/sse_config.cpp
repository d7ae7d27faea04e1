#include "core/sse_config.h"

#include <array>

namespace tessark {

namespace {

constexpr std::array<std::string_view, 2> kSseMethodNames = {"GET", "POST"};

constexpr FieldSpec kReconnectFields[] = {
    {"max_retries", "maxRetries", FieldPresence::Defaulted},
    {"initial_delay_ms", "initialDelayMs", FieldPresence::Defaulted},
    {"max_delay_ms", "maxDelayMs", FieldPresence::Defaulted},
    {"backoff_multiplier", "backoffMultiplier", FieldPresence::Defaulted},
};
constexpr RecordShape kReconnectShape{"SseReconnectConfig", kReconnectFields};

constexpr FieldSpec kSseFields[] = {
    {"url", "", FieldPresence::Required},
    {"method", "", FieldPresence::Defaulted},
    {"headers", "", FieldPresence::Defaulted},
    {"body", "", FieldPresence::Optional},
    {"reconnect", "", FieldPresence::Optional},
    {"timeout_ms", "timeoutMs", FieldPresence::Defaulted},
    {"circuit_breaker", "circuitBreaker", FieldPresence::Optional},
};
constexpr RecordShape kSseShape{"SseClientConfig", kSseFields};

}  // namespace

std::string_view to_string(SseMethod method) { return kSseMethodNames[static_cast<size_t>(method)]; }

ConfigResult<SseMethod> sse_method_from_json(ConfigReader& reader) {
  auto index = reader.read_enum(kSseMethodNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<SseMethod>(*index);
}

ConfigResult<SseReconnectConfig> SseReconnectConfig::from_json(ConfigReader& r) {
  SseReconnectConfig c;
  auto st = r.read_record(kReconnectShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.max_retries, r.read_u32());
      case 1: return assign_to(c.initial_delay_ms, r.read_u64());
      case 2: return assign_to(c.max_delay_ms, r.read_u64());
      default: return assign_to(c.backoff_multiplier, r.read_f64());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<SseReconnectConfig, std::string> SseReconnectConfig::from_json(std::string_view text) {
  return read_config_document<SseReconnectConfig>(text, &SseReconnectConfig::from_json);
}

ConfigResult<SseClientConfig> SseClientConfig::from_json(ConfigReader& r) {
  SseClientConfig c;
  auto st = r.read_record(kSseShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.url, r.read_string());
      case 1: return assign_to(c.method, sse_method_from_json(r));
      case 2: return assign_to(c.headers, r.read_string_map());
      case 3: return assign_to(c.body, r.read_optional([&] { return r.read_string(); }));
      case 4: return assign_to(c.reconnect, r.read_optional([&] { return SseReconnectConfig::from_json(r); }));
      case 5: return assign_to(c.timeout_ms, r.read_u64());
      default:
        return assign_to(c.circuit_breaker, r.read_optional([&] { return CircuitBreakerConfig::from_json(r); }));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<SseClientConfig, std::string> SseClientConfig::from_json(std::string_view text) {
  return read_config_document<SseClientConfig>(text, &SseClientConfig::from_json);
}

}  // namespace tessark
