#include "core/http_client_config.h"

namespace tessark {

namespace {

constexpr Field<PoolConfig> kPoolFields[] = {
    field<&PoolConfig::max_idle_per_host, &ConfigReader::read_usize>("max_idle_per_host", "maxIdlePerHost"),
    field<&PoolConfig::idle_timeout_secs>("idle_timeout_secs", "idleTimeoutSecs"),
    field<&PoolConfig::keep_alive>("keep_alive", "keepAlive"),
    field<&PoolConfig::keep_alive_interval_secs>("keep_alive_interval_secs", "keepAliveIntervalSecs"),
};
constexpr RecordSpec<PoolConfig> kPoolRecord{"PoolConfig", kPoolFields};

constexpr Field<HttpClientConfig> kClientFields[] = {
    field<&HttpClientConfig::base_url>("base_url", "baseUrl"),
    field<&HttpClientConfig::connect_timeout_ms>("connect_timeout_ms", "connectTimeoutMs"),
    field<&HttpClientConfig::response_timeout_ms>("response_timeout_ms", "responseTimeoutMs"),
    field<&HttpClientConfig::pool>("pool"),
    field<&HttpClientConfig::tls>("tls"),
    field<&HttpClientConfig::dns>("dns"),
    field<&HttpClientConfig::retry>("retry"),
    field<&HttpClientConfig::circuit_breaker>("circuit_breaker"),
    field<&HttpClientConfig::max_concurrency>("max_concurrency", "maxConcurrency"),
    field<&HttpClientConfig::default_headers>("default_headers", "defaultHeaders"),
    field<&HttpClientConfig::hostname_override>("hostname_override", "hostnameOverride"),
    field<&HttpClientConfig::proxy>("proxy", "", kSecret),
    field<&HttpClientConfig::redirect>("redirect"),
    field<&HttpClientConfig::auth>("auth", "", kSecret),
    field<&HttpClientConfig::bearer_token>("bearer_token", "bearerToken", kSecret),
    field<&HttpClientConfig::msgpack>("msgpack"),
};
constexpr RecordSpec<HttpClientConfig> kClientRecord{"HttpClientConfig", kClientFields};

}  // namespace

ConfigResult<PoolConfig> PoolConfig::from_json(ConfigReader& r) { return r.read_record(kPoolRecord); }

std::expected<PoolConfig, std::string> PoolConfig::from_json(std::string_view text) {
  return read_config_document<PoolConfig>(text, &PoolConfig::from_json);
}

ConfigResult<HttpClientConfig> HttpClientConfig::from_json(ConfigReader& r) { return r.read_record(kClientRecord); }

std::expected<HttpClientConfig, std::string> HttpClientConfig::from_json(std::string_view text) {
  return read_config_document<HttpClientConfig>(text, &HttpClientConfig::from_json);
}

}  // namespace tessark
