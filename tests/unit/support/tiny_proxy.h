#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/proxy_credentials.h"
#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

// tinyproxy as an HTTP forward proxy (plain requests and CONNECT to any port) on 127.0.0.1,
// requiring Basic credentials when given (407 otherwise). It adds a "Via" header that names it.
class TinyProxy {
 public:
  explicit TinyProxy(std::optional<ProxyCredentials> credentials = std::nullopt);  // throws
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:N", without credentials
  // Connections the proxy opened to 127.0.0.1:port or localhost:port (so after authentication):
  // the proof that a request went through it.
  int connections_to(uint16_t port) const;
  std::string log() const;

 private:
  TempDir dir_{"tessark-tinyproxy"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
