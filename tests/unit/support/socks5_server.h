#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/proxy_credentials.h"
#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

// microsocks as a SOCKS5 proxy on 127.0.0.1, with user name and password authentication when
// credentials are given (clients without them are refused).
class Socks5Server {
 public:
  explicit Socks5Server(std::optional<ProxyCredentials> credentials = std::nullopt);  // throws
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "socks5://127.0.0.1:N", without credentials
  // Connections the proxy made to port (any host name the client asked for).
  int connections_to(uint16_t port) const;
  std::string log() const;

 private:
  TempDir dir_{"tessark-socks"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
