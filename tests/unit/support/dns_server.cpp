#include "support/dns_server.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {

DnsServer::DnsServer(DnsOptions options) {
  std::string user;
  if (passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  // A hosts file, unlike host-record options, can give one name any number of addresses.
  std::ostringstream hosts;
  for (const auto& record : options.records) {
    for (const auto& a : record.addresses) hosts << a << " " << record.name << "\n";
  }
  write_file(dir_ / "hosts", hosts.str());
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(port_), "--pid-file=", "--log-queries",
                                     "--log-facility=" + (dir_ / "dnsmasq.log").string(),
                                     "--local-ttl=" + std::to_string(options.ttl_seconds),
                                     // every name is local: unknown ones get NXDOMAIN, nothing is forwarded
                                     "--local=/#/"};
    // As root, dnsmasq would switch to "nobody", who cannot write the log here.
    if (!user.empty()) argv.push_back("--user=" + user);
    argv.push_back("--addn-hosts=" + (dir_ / "hosts").string());
    process_ = std::make_unique<PeerProcess>(PeerSpec{argv, dir_ / "dnsmasq.out"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure = log() + process_->log_tail();
    process_.reset();
  }
  throw std::runtime_error("dnsmasq did not start: " + failure);
}

DnsServer::~DnsServer() = default;

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string DnsServer::log() const { return read_file(dir_ / "dnsmasq.log"); }

int DnsServer::queries_for(std::string_view name) const {
  const std::string tail = " " + std::string(name) + " from ";
  std::istringstream in(log());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(": query[") != std::string::npos && line.find(tail) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tessark::testing
