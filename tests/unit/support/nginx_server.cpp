/*
 * Starts nginx with a TLS and a cleartext listener over the same static files, and reads its
 * access log back. The constructor lays out the directories and files, then start_on_free_ports()
 * supplies two ports and calls back for a configuration that names them. The order of the ports
 * matters: the first is the TLS one and the second the cleartext one, both in the call to config()
 * and in the members set afterwards.
 */
#include "support/nginx_server.h"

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

std::string config(const std::filesystem::path& dir, uint16_t tls_port, uint16_t plain_port,
                   const NginxOptions& options) {
  const Certs& certs = Certs::get();
  std::string d = dir.string();
  std::ostringstream c;
  // With "daemon off" the nginx master stays the child that process_ holds, instead of forking
  // away from it.
  c << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n";
  // As root, nginx would hand its workers to "nobody", who cannot read this directory.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwuid(0)) c << "user " << pw->pw_name << ";\n";
  }
  // $server_port comes first in the log format, so lines from the two listeners can be told apart.
  // The temp paths point into dir because nginx's built-in locations may not be writable for the
  // current user.
  c << "events { worker_connections 512; }\n"
       "http {\n"
       "  log_format tessark '$server_port $server_protocol $status $connection $connection_requests "
       "$request';\n"
    << "  access_log " << d << "/access.log tessark;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  types { text/plain txt; application/octet-stream bin; application/json json; }\n"
       "  default_type application/octet-stream;\n"
       "  keepalive_timeout 60s;\n  keepalive_requests 10000;\n"
       "  server {\n"
    << "    listen 127.0.0.1:" << tls_port << " ssl http2;\n"
    << "    listen 127.0.0.1:" << plain_port << ";\n"
    << "    server_name localhost;\n"
    << "    ssl_certificate " << certs.server_cert().string() << ";\n"
    << "    ssl_certificate_key " << certs.server_key().string() << ";\n"
    << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
    << "    root " << d << "/www;\n"
    << "    location / { }\n";
  // The slash that ends proxy_pass replaces the matched prefix, so /fixture/count/a reaches the
  // upstream as /count/a. The empty Connection header suppresses the "close" nginx would send by
  // default. With buffering off both ways, body data is passed on as it arrives, not collected
  // first.
  if (options.upstream_port) {
    c << "    location /fixture/ {\n"
      << "      proxy_pass http://127.0.0.1:" << *options.upstream_port << "/;\n"
      << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
         "      proxy_buffering off;\n      proxy_request_buffering off;\n      proxy_read_timeout 300s;\n"
         "    }\n";
  }
  c << "  }\n}\n";
  return c.str();
}

}  // namespace

NginxServer::NginxServer(NginxOptions options) {
  std::filesystem::create_directories(dir_ / "www");
  // nginx creates the last directory of each temp path itself but not its parent, so tmp must
  // exist before it starts.
  std::filesystem::create_directories(dir_ / "tmp");
  write_file(dir_ / "www" / "hello.txt", "hello from nginx\n");
  write_file(dir_ / "www" / "data.bin", fixture_bytes(65536));
  write_file(dir_ / "www" / "big.bin", fixture_bytes(1 << 20));
  std::vector<uint16_t> ports;
  process_ = start_on_free_ports(
      "nginx", 2,
      [&](const std::vector<uint16_t>& p) {
        write_file(dir_ / "nginx.conf", config(dir_.path(), p[0], p[1], options));
        // -e names the error log for messages from before the configuration is read, so that early
        // failures also land in the file given to start_on_free_ports().
        return PeerSpec{{"nginx", "-p", dir_.path().string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                         (dir_ / "error.log").string()},
                        dir_ / "nginx.out"};
      },
      dir_ / "error.log", ports);
  tls_port_ = ports[0];
  plain_port_ = ports[1];
}

NginxServer::~NginxServer() = default;

std::string NginxServer::tls_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port_) + std::string(path);
}

std::string NginxServer::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(plain_port_) + std::string(path);
}

std::vector<std::string> NginxServer::access_log(size_t expected) const {
  return wait_for_log_lines(dir_ / "access.log", expected);
}

}  // namespace tessark::testing
