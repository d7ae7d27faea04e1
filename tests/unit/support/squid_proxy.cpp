/*
 * Runs squid as a loopback proxy from a configuration generated in a temporary directory. With
 * credentials, the constructor first has openssl hash the password into a file, then lets
 * start_on_free_ports write the configuration and launch squid. The access log in that same
 * directory is what access_log() later reads.
 */
#include "support/squid_proxy.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/log_scan.h"
#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {
namespace {

constexpr const char* kAuthHelper = "/usr/lib/squid/basic_ncsa_auth";

// An htpasswd line ("user:$apr1$..."), the hash made by openssl.
std::string password_line(const ProxyCredentials& c, const TempDir& dir) {
  const auto out = dir / "hash.out";
  // The log file of run_command doubles as the way to get the output back: the hash on success,
  // the error text on failure.
  if (run_command({"openssl", "passwd", "-apr1", c.password}, out) != 0)
    throw std::runtime_error("openssl passwd failed: " + read_file(out));
  std::string hash = read_file(out);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return c.user + ":" + hash + "\n";
}

}  // namespace

SquidProxy::SquidProxy(std::optional<ProxyCredentials> credentials) {
  namespace fs = std::filesystem;
  const std::string d = dir_.path().string();
  // As root, squid hands itself to its own user, which must still write its logs here.
  if (::geteuid() == 0) fs::permissions(dir_.path(), fs::perms::all);
  // Written before the launch, since the configuration points squid's helper at this file.
  if (credentials) write_file(dir_ / "passwd", password_line(*credentials, dir_));
  std::vector<uint16_t> ports;
  process_ = start_on_free_ports(
      "squid", 1,
      [&](const std::vector<uint16_t>& p) {
        std::ostringstream c;
        // A shutdown_lifetime of 0 lets squid leave promptly on the watchdog's SIGTERM instead of
        // waiting for open clients.
        c << "http_port 127.0.0.1:" << p[0] << "\n"
          << "pid_filename none\ncache_log " << d << "/cache.log\ncoredump_dir " << d << "\n"
          << "logformat tessark %Ss/%>Hs %rm %ru %un\naccess_log stdio:" << d << "/access.log tessark\n"
          << "cache deny all\ncache_mem 8 MB\nvisible_hostname tessark-test\npinger_enable off\n"
          << "icp_port 0\nhtcp_port 0\nnetdb_filename none\nshutdown_lifetime 0 seconds\n"
          // Targets are addresses or names in /etc/hosts; a lookup never leaves this host.
          << "dns_nameservers 127.0.0.1\n";
        if (credentials) {
          c << "auth_param basic program " << kAuthHelper << " " << d << "/passwd\n"
            << "auth_param basic children 2\nauth_param basic realm tessark\n"
            << "acl authed proxy_auth REQUIRED\nhttp_access allow authed\n";
        } else {
          c << "http_access allow all\n";
        }
        // squid applies the first http_access rule that matches, so this last one catches what the
        // allow rule above did not.
        c << "http_access deny all\n";
        write_file(dir_ / "squid.conf", c.str());
        // With -N squid stays in the foreground, so the watched process is squid itself and not a
        // parent that exits early.
        return PeerSpec{{"squid", "-N", "-f", (dir_ / "squid.conf").string()}, dir_ / "squid.out"};
      },
      dir_ / "cache.log", ports, std::chrono::seconds(15));
  port_ = ports[0];
}

SquidProxy::~SquidProxy() = default;

std::string SquidProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> SquidProxy::access_log(size_t expected) const {
  return wait_for_log_lines(dir_ / "access.log", expected);
}

}  // namespace tessark::testing
