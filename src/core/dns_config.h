#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_reader.h"

namespace tessark {

enum class DnsMode : uint8_t { tessark, native };

std::string_view to_string(DnsMode mode);
template <>
struct EnumNames<DnsMode> {
  static constexpr std::string_view names[] = {"tessark", "native"};
};

// The `dns` section: present (in `tessark` mode) means the client resolves through its own caching resolver.
// Only JSON types are checked here; name servers and mapped addresses are parsed when a client is built.
struct DnsConfig {
  DnsMode mode = DnsMode::tessark;
  uint64_t cache_size = 512;
  uint32_t cache_ttl_secs = 300;
  uint32_t negative_ttl_secs = 60;
  uint32_t stale_ttl_secs = 3600;
  bool stale_on_error = true;
  std::vector<std::string> nameservers;  // "ip:port" or "[ipv6]:port"; empty: the system's
  std::map<std::string, std::string> host_mapping;
  bool fallback_to_default_nameservers = false;

  bool operator==(const DnsConfig&) const = default;

  static ConfigResult<DnsConfig> from_json(ConfigReader& reader);
  static std::expected<DnsConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
