#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

struct DnsRecord {
  std::string name{};                    // e.g. "api.test"
  std::vector<std::string> addresses{};  // IPv4 and IPv6 literals, e.g. {"127.0.0.1", "::1"}
};

struct DnsOptions {
  std::vector<DnsRecord> records{};
  uint32_t ttl_seconds = 60;  // TTL of every answer
};

// dnsmasq as an authoritative-only DNS server on 127.0.0.1 (UDP and TCP, same port): it answers
// the given records and NXDOMAIN for every other name, and never forwards a query anywhere.
class DnsServer {
 public:
  explicit DnsServer(DnsOptions options);  // throws std::runtime_error
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:N", the form name-server lists take
  // Queries received for exactly this name, any record type.
  int queries_for(std::string_view name) const;
  std::string log() const;

 private:
  TempDir dir_{"tessark-dns"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
