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
  // Names in these domains (e.g. "dead.test") are passed to an upstream that never answers, so
  // their queries go unanswered for as long as the client waits.
  std::vector<std::string> dead_zones{};
};

// dnsmasq as an authoritative-only DNS server on 127.0.0.1 (UDP and TCP, same port): it answers
// the given records and NXDOMAIN for every other name, and forwards nothing but the dead zones'
// queries, to a UDP port on 127.0.0.1 that this object holds and never reads.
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
  int dead_upstream_ = -1;
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
