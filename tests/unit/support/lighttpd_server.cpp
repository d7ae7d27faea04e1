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
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::ostringstream c;
    c << "server.document-root = \"" << d << "/www\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
      << "server.errorlog = \"" << d << "/error.log\"\n"
      << "server.modules = (\"mod_accesslog\")\n"
      << "accesslog.filename = \"" << d << "/access.log\"\n"
      << "accesslog.format = \"%m %U %>s\"\n"
      << "mimetype.assign = (\".txt\" => \"text/plain\")\n";
    write_file(dir_ / "lighttpd.conf", c.str());
    process_ = std::make_unique<PeerProcess>(
        PeerSpec{{"lighttpd", "-D", "-f", (dir_ / "lighttpd.conf").string()}, dir_ / "lighttpd.out"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_->exit_status() && std::chrono::steady_clock::now() < deadline) {
      if (port_accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    failure = read_file(dir_ / "error.log") + process_->log_tail();
    process_.reset();
  }
  throw std::runtime_error("lighttpd did not start: " + failure);
}

LighttpdServer::~LighttpdServer() = default;

std::string LighttpdServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LighttpdServer::access_log(size_t expected) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto lines = log_lines(dir_ / "access.log");
  while (lines.size() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = log_lines(dir_ / "access.log");
  }
  return lines;
}

}  // namespace tessark::testing
