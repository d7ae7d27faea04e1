#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

// h2o as the current user, config and logs in its own temporary directory: one TLS listener on
// 127.0.0.1 with ALPN h2 and http/1.1 (the Certs "server" leaf), one worker thread, h2o's own
// defaults otherwise (an idle HTTP/2 connection is closed after 10 s). Static files in root():
// "/<n>.bin" holds fixture_bytes(n) for each n in kFileSizes; tests may add more.
class H2oServer {
 public:
  static constexpr size_t kFileSizes[] = {65535, 65536, 131072};

  H2oServer();  // throws std::runtime_error
  ~H2oServer();
  H2oServer(const H2oServer&) = delete;
  H2oServer& operator=(const H2oServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const;                          // "https://127.0.0.1:N"
  std::string url(std::string_view path = "/") const;  // origin() + path
  static std::string file_path(size_t size);           // "/<size>.bin"
  std::filesystem::path root() const { return dir_ / "www"; }

  // Access log lines so far, each "<connection id> <protocol> <status> <request line>", e.g.
  // "1 HTTP/2 200 GET /65536.bin HTTP/2". Waits up to a few seconds for at least `expected` lines.
  std::vector<std::string> access_log(size_t expected = 0) const;

 private:
  TempDir dir_{"tessark-h2o"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
