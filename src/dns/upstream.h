#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/dns_config.h"
#include "core/tessark_error.h"
#include "platform/system_dns.h"

namespace tessark {

using AddressList = std::vector<asio::ip::address>;
// Addresses (port 0, never empty) or the stub resolver's description of the failure.
using UpstreamAnswer = std::expected<AddressList, std::string>;

// The stub resolver that asks name servers. Copies of the shared pointer share its connections and
// its own small answer cache.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // The hosts file first, then the answer cache, then the name servers: IPv4 addresses, or the
  // IPv6 ones when the name has none. Honours terminal cancellation.
  virtual asio::awaitable<UpstreamAnswer> lookup(std::string host) = 0;
  // Forgets cached answers (copies share the cache).
  virtual void clear_cache() = 0;
};

// Where the upstream gets what the machine provides; tests point all of it at local files and servers.
struct UpstreamSettings {
  SystemDnsReader read_system_config = default_system_dns_reader();
  // Used only when the system configuration cannot be read and the configuration allows the fallback.
  std::vector<std::string> default_nameservers = {"8.8.8.8:53", "8.8.4.4:53", "[2001:4860:4860::8888]:53",
                                                  "[2001:4860:4860::8844]:53"};
  std::filesystem::path hosts_file = "/etc/hosts";
};

// "1.2.3.4:53" or "[::1]:53", the whole text; InvalidConfig naming the entry otherwise.
Result<asio::ip::udp::endpoint> parse_nameserver(std::string_view entry);

// A stub resolver for the configuration: its name servers, else the system's (read now, blocking),
// else, when allowed, the built-in defaults. Reads the hosts file.
Result<std::shared_ptr<Upstream>> build_dns_resolver(const DnsConfig& config, const UpstreamSettings& settings = {});

}  // namespace tessark
