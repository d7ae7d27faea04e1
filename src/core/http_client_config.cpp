#include "core/http_client_config.h"

namespace tessark {

namespace {

constexpr FieldSpec kPoolFields[] = {
    {"max_idle_per_host", "maxIdlePerHost", FieldPresence::Defaulted},
    {"idle_timeout_secs", "idleTimeoutSecs", FieldPresence::Defaulted},
    {"keep_alive", "keepAlive", FieldPresence::Defaulted},
    {"keep_alive_interval_secs", "keepAliveIntervalSecs", FieldPresence::Defaulted},
};
constexpr RecordShape kPoolShape{"PoolConfig", kPoolFields};

constexpr FieldSpec kClientFields[] = {
    {"base_url", "baseUrl", FieldPresence::Defaulted},
    {"connect_timeout_ms", "connectTimeoutMs", FieldPresence::Defaulted},
    {"response_timeout_ms", "responseTimeoutMs", FieldPresence::Defaulted},
    {"pool", "", FieldPresence::Defaulted},
    {"tls", "", FieldPresence::Defaulted},
    {"dns", "", FieldPresence::Optional},
    {"retry", "", FieldPresence::Optional},
    {"circuit_breaker", "", FieldPresence::Optional},
    {"max_concurrency", "maxConcurrency", FieldPresence::Defaulted},
    {"default_headers", "defaultHeaders", FieldPresence::Defaulted},
    {"hostname_override", "hostnameOverride", FieldPresence::Optional},
    {"proxy", "", FieldPresence::Optional},
    {"redirect", "", FieldPresence::Optional},
    {"auth", "", FieldPresence::Optional},
    {"bearer_token", "bearerToken", FieldPresence::Optional},
    {"msgpack", "", FieldPresence::Defaulted},
};
constexpr RecordShape kClientShape{"HttpClientConfig", kClientFields};

}  // namespace

ConfigResult<PoolConfig> PoolConfig::from_json(ConfigReader& r) {
  PoolConfig c;
  auto st = r.read_record(kPoolShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.max_idle_per_host, r.read_usize());
      case 1: return assign_to(c.idle_timeout_secs, r.read_u64());
      case 2: return assign_to(c.keep_alive, r.read_bool());
      default: return assign_to(c.keep_alive_interval_secs, r.read_u64());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<PoolConfig, std::string> PoolConfig::from_json(std::string_view text) {
  return read_config_document<PoolConfig>(text, &PoolConfig::from_json);
}

ConfigResult<HttpClientConfig> HttpClientConfig::from_json(ConfigReader& r) {
  HttpClientConfig c;
  auto st = r.read_record(kClientShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.base_url, r.read_string());
      case 1: return assign_to(c.connect_timeout_ms, r.read_u64());
      case 2: return assign_to(c.response_timeout_ms, r.read_u64());
      case 3: return assign_to(c.pool, PoolConfig::from_json(r));
      case 4: return assign_to(c.tls, TlsConfig::from_json(r));
      case 5: return assign_to(c.dns, r.read_optional([&] { return DnsConfig::from_json(r); }));
      case 6: return assign_to(c.retry, r.read_optional([&] { return RetryConfig::from_json(r); }));
      case 7:
        return assign_to(c.circuit_breaker, r.read_optional([&] { return CircuitBreakerConfig::from_json(r); }));
      case 8: return assign_to(c.max_concurrency, r.read_u32());
      case 9: return assign_to(c.default_headers, r.read_string_map());
      case 10: return assign_to(c.hostname_override, r.read_optional([&] { return r.read_string(); }));
      case 11: {
        auto secret = r.secret_scope();
        return assign_to(c.proxy, r.read_optional([&] { return ProxyConfig::from_json(r); }));
      }
      case 12: return assign_to(c.redirect, r.read_optional([&] { return RedirectConfig::from_json(r); }));
      case 13: {
        auto secret = r.secret_scope();
        return assign_to(c.auth, r.read_optional([&] { return ProxyAuth::from_json(r); }));
      }
      case 14: {
        auto secret = r.secret_scope();
        return assign_to(c.bearer_token, r.read_optional([&] { return r.read_string(); }));
      }
      default: return assign_to(c.msgpack, r.read_bool());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<HttpClientConfig, std::string> HttpClientConfig::from_json(std::string_view text) {
  return read_config_document<HttpClientConfig>(text, &HttpClientConfig::from_json);
}

}  // namespace tessark
