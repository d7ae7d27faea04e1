/*
 * Starts dnsmasq on a loopback port with the records in a hosts file, and counts queries by
 * reading its log back. The constructor returns once the port accepts connections, and throws
 * after five failed attempts. Queries for dead zones go to a bound UDP socket whose descriptor the
 * object keeps open for as long as dnsmasq runs.
 */
#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {

namespace {

// A UDP socket on 127.0.0.1 that nobody reads: what is sent to it is never answered (and, unlike a
// closed port, never refused). Returns its descriptor and port.
std::pair<int, uint16_t> silent_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose; getsockname() then overwrites addr with the port it
  // chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Copied before close(), which may change errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("silent upstream: " + error);
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

DnsServer::DnsServer(DnsOptions options) {
  uint16_t dead_port = 0;
  // One socket serves all dead zones. Without any, dead_upstream_ stays -1, which the closing code
  // tests for.
  if (!options.dead_zones.empty()) std::tie(dead_upstream_, dead_port) = silent_udp_port();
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
    // dnsmasq prefers the more specific domain, so "/dead.test/" wins over the catch-all "/#/"
    // above. The port follows a "#".
    for (const auto& zone : options.dead_zones)
      argv.push_back("--server=/" + zone + "/127.0.0.1#" + std::to_string(dead_port));
    process_ = std::make_unique<PeerProcess>(PeerSpec{argv, dir_ / "dnsmasq.out"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An early exit of dnsmasq ends the wait at once, so a failed attempt need not cost the full
    // 10 seconds.
    while (!process_->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Gathered before reset(), since log_tail() needs the process object.
    failure = log() + process_->log_tail();
    process_.reset();
  }
  // The destructor does not run when a constructor throws, so the descriptor is closed here.
  if (dead_upstream_ >= 0) ::close(dead_upstream_);
  throw std::runtime_error("dnsmasq did not start: " + failure);
}

DnsServer::~DnsServer() {
  // dnsmasq goes first: with the socket closed under it, forwarded queries could be refused
  // instead of left unanswered.
  process_.reset();
  if (dead_upstream_ >= 0) ::close(dead_upstream_);
}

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
