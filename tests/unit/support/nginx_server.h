#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

struct NginxOptions {
  // When set, /fixture/<rest> is passed to http://127.0.0.1:<port>/<rest> (unbuffered, keep-alive),
  // e.g. a FixtureServer's port, so its routes can be reached over nginx's HTTP/2.
  std::optional<uint16_t> upstream_port{};
};

// nginx as the current user, config, pid, logs and temp files in its own temporary directory.
// Two listeners on 127.0.0.1: TLS with ALPN h2 and http/1.1 (the Certs "server" leaf), and
// cleartext HTTP/1.1 with keep-alive. Static files in root(): hello.txt ("hello from nginx\n"),
// data.bin (fixture_bytes(65536)), big.bin (fixture_bytes(1048576)); tests may add more.
class NginxServer {
 public:
  explicit NginxServer(NginxOptions options = {});  // throws std::runtime_error
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t tls_port() const { return tls_port_; }
  uint16_t plain_port() const { return plain_port_; }
  std::string tls_url(std::string_view path = "/") const;    // "https://127.0.0.1:N" + path
  std::string plain_url(std::string_view path = "/") const;  // "http://127.0.0.1:N" + path
  std::filesystem::path root() const { return dir_ / "www"; }

  // Access log lines so far, each "<server port> <protocol> <status> <connection serial>
  // <request number on that connection> <request line>", e.g. "40001 HTTP/2.0 200 3 1 GET /hello.txt HTTP/2.0".
  // nginx logs a request after its response is out, so a client may get there first: waits up to
  // a few seconds for at least `expected` lines.
  std::vector<std::string> access_log(size_t expected = 0) const;

 private:
  TempDir dir_{"tessark-nginx"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t tls_port_ = 0;
  uint16_t plain_port_ = 0;
};

}  // namespace tessark::testing
