#include "core/dns_config.h"

#include <array>

namespace tessark {

namespace {

constexpr std::array<std::string_view, 2> kDnsModeNames = {"tessark", "native"};

constexpr FieldSpec kDnsFields[] = {
    {"mode", "", FieldPresence::Defaulted},
    {"cache_size", "cacheSize", FieldPresence::Defaulted},
    {"cache_ttl_secs", "cacheTtlSecs", FieldPresence::Defaulted},
    {"negative_ttl_secs", "negativeTtlSecs", FieldPresence::Defaulted},
    {"stale_ttl_secs", "staleTtlSecs", FieldPresence::Defaulted},
    {"stale_on_error", "staleOnError", FieldPresence::Defaulted},
    {"nameservers", "", FieldPresence::Defaulted},
    {"host_mapping", "hostMapping", FieldPresence::Defaulted},
    {"fallback_to_default_nameservers", "fallbackToDefaultNameservers", FieldPresence::Defaulted},
};
constexpr RecordShape kDnsShape{"DnsConfig", kDnsFields};

}  // namespace

std::string_view to_string(DnsMode mode) { return kDnsModeNames[static_cast<size_t>(mode)]; }

ConfigResult<DnsMode> dns_mode_from_json(ConfigReader& reader) {
  auto index = reader.read_enum(kDnsModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<DnsMode>(*index);
}

ConfigResult<DnsConfig> DnsConfig::from_json(ConfigReader& r) {
  DnsConfig c;
  auto st = r.read_record(kDnsShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.mode, dns_mode_from_json(r));
      case 1: return assign_to(c.cache_size, r.read_u64());
      case 2: return assign_to(c.cache_ttl_secs, r.read_u32());
      case 3: return assign_to(c.negative_ttl_secs, r.read_u32());
      case 4: return assign_to(c.stale_ttl_secs, r.read_u32());
      case 5: return assign_to(c.stale_on_error, r.read_bool());
      case 6: return assign_to(c.nameservers, r.read_string_list());
      case 7: return assign_to(c.host_mapping, r.read_string_map());
      default: return assign_to(c.fallback_to_default_nameservers, r.read_bool());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<DnsConfig, std::string> DnsConfig::from_json(std::string_view text) {
  return read_config_document<DnsConfig>(text, &DnsConfig::from_json);
}

}  // namespace tessark
