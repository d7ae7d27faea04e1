/*
 * Starts h2o with a generated configuration and static files, and reads its access log back. The
 * files are written before the process starts, while the configuration is written in a callback,
 * because it must name the port being tried. start_on_free_ports() hands back the running process
 * and, through ports, the port it uses.
 */
#include "support/h2o_server.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/log_scan.h"
#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {
namespace {

// The result is YAML, so the leading spaces in these strings carry the nesting and must stay
// aligned.
std::string config(const std::filesystem::path& dir, uint16_t port) {
  const Certs& certs = Certs::get();
  std::string d = dir.string();
  std::ostringstream c;
  // As root, h2o would switch to "nobody", who cannot read this directory.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwuid(0)) c << "user: " << pw->pw_name << "\n";
  }
  c << "num-threads: 1\n"
       "listen:\n"
    << "  port: " << port << "\n"
    << "  host: 127.0.0.1\n"
       "  ssl:\n"
    << "    certificate-file: " << certs.server_cert().string() << "\n"
    << "    key-file: " << certs.server_key().string() << "\n"
    // The OCSP updater would fork a helper that asks the network.
    << "    ocsp-update-interval: 0\n"
    << "error-log: " << d << "/error.log\n"
    << "access-log:\n"
    << "  path: " << d << "/access.log\n"
    << "  format: \"%{connection-id}x %H %s %r\"\n"
       "hosts:\n"
       "  default:\n"
       "    paths:\n"
       "      /:\n"
    << "        file.dir: " << d << "/www\n";
  return c.str();
}

}  // namespace

H2oServer::H2oServer() {
  std::filesystem::create_directories(dir_ / "www");
  // file_path() gives a URL path such as "/65536.bin". substr(1) drops the slash, because
  // operator/ with an absolute right side would discard root().
  for (size_t n : kFileSizes) write_file(root() / file_path(n).substr(1), fixture_bytes(n));
  std::vector<uint16_t> ports;
  process_ = start_on_free_ports(
      "h2o", 1,
      [&](const std::vector<uint16_t>& p) {
        write_file(dir_ / "h2o.conf", config(dir_.path(), p[0]));
        return PeerSpec{{"h2o", "-c", (dir_ / "h2o.conf").string()}, dir_ / "h2o.out"};
      },
      dir_ / "error.log", ports);
  port_ = ports[0];
}

H2oServer::~H2oServer() = default;

std::string H2oServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string H2oServer::url(std::string_view path) const { return origin() + std::string(path); }

std::string H2oServer::file_path(size_t size) { return "/" + std::to_string(size) + ".bin"; }

std::vector<std::string> H2oServer::access_log(size_t expected) const {
  // With expected at 0 this reads the log once and does not wait.
  return wait_for_log_lines(dir_ / "access.log", expected);
}

}  // namespace tessark::testing
