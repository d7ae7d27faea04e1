/*
 * Starts lighttpd on a free port with one text file to serve, and reads its access log back.
 */
#include "support/lighttpd_server.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/log_scan.h"
#include "support/peer_process.h"
#include "support/ports.h"

namespace tessark::testing {

LighttpdServer::LighttpdServer() {
  std::filesystem::create_directories(dir_ / "www");
  write_file(dir_ / "www" / "hello.txt", "hello from lighttpd\n");
  const std::string d = dir_.path().string();
  std::vector<uint16_t> ports;
  process_ = start_on_free_ports(
      "lighttpd", 1,
      [&](const std::vector<uint16_t>& p) {
        std::ostringstream c;
        // The log format yields lines such as "GET /hello.txt 200"; access_log() passes them on
        // unparsed, so a change here changes what callers see.
        c << "server.document-root = \"" << d << "/www\"\n"
          << "server.bind = \"127.0.0.1\"\nserver.port = " << p[0] << "\n"
          << "server.errorlog = \"" << d << "/error.log\"\n"
          << "server.modules = (\"mod_accesslog\")\n"
          << "accesslog.filename = \"" << d << "/access.log\"\n"
          << "accesslog.format = \"%m %U %>s\"\n"
          << "mimetype.assign = (\".txt\" => \"text/plain\")\n";
        write_file(dir_ / "lighttpd.conf", c.str());
        // -D keeps lighttpd in the foreground; as a daemon it would detach from the child process
        // that process_ holds.
        return PeerSpec{{"lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()}, dir_ / "lighttpd.out"};
      },
      dir_ / "error.log", ports);
  port_ = ports[0];
}

// Members are destroyed in reverse order, so process_ goes before dir_, the directory lighttpd
// writes its logs to.
LighttpdServer::~LighttpdServer() = default;

std::string LighttpdServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LighttpdServer::access_log(size_t expected) const {
  return wait_for_log_lines(dir_ / "access.log", expected);
}

}  // namespace tessark::testing
