#include "core/dns_config.h"

namespace tessark {

namespace {

constexpr Field<DnsConfig> kDnsFields[] = {
    field<&DnsConfig::mode>("mode"),
    field<&DnsConfig::cache_size>("cache_size", "cacheSize"),
    field<&DnsConfig::cache_ttl_secs>("cache_ttl_secs", "cacheTtlSecs"),
    field<&DnsConfig::negative_ttl_secs>("negative_ttl_secs", "negativeTtlSecs"),
    field<&DnsConfig::stale_ttl_secs>("stale_ttl_secs", "staleTtlSecs"),
    field<&DnsConfig::stale_on_error>("stale_on_error", "staleOnError"),
    field<&DnsConfig::nameservers>("nameservers"),
    field<&DnsConfig::host_mapping>("host_mapping", "hostMapping"),
    field<&DnsConfig::fallback_to_default_nameservers>("fallback_to_default_nameservers",
                                                       "fallbackToDefaultNameservers"),
};
constexpr RecordSpec<DnsConfig> kDnsRecord{"DnsConfig", kDnsFields};

}  // namespace

std::string_view to_string(DnsMode mode) { return enum_name(mode); }

ConfigResult<DnsConfig> DnsConfig::from_json(ConfigReader& r) { return r.read_record(kDnsRecord); }

std::expected<DnsConfig, std::string> DnsConfig::from_json(std::string_view text) {
  return read_config_document<DnsConfig>(text, &DnsConfig::from_json);
}

}  // namespace tessark
