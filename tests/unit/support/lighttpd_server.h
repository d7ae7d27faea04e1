#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

// lighttpd serving static files over cleartext HTTP/1.1 on 127.0.0.1, config, logs and files in its
// own temporary directory. root() holds hello.txt ("hello from lighttpd\n"); lighttpd also answers
// POST to a static file, but only one whose length is known (411 otherwise).
class LighttpdServer {
 public:
  LighttpdServer();  // throws std::runtime_error
  ~LighttpdServer();
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:N" + path
  std::filesystem::path root() const { return dir_ / "www"; }
  // Access log lines so far, each "<method> <path> <status>"; waits up to a few seconds for at
  // least `expected` of them (lighttpd logs a request once its answer is out).
  std::vector<std::string> access_log(size_t expected = 0) const;

 private:
  TempDir dir_{"tessark-lighttpd"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
