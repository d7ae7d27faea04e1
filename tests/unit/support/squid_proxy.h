#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/proxy_credentials.h"
#include "support/temp_dir.h"

namespace tessark::testing {

class PeerProcess;

// squid as an HTTP forward proxy (plain requests and CONNECT to any port) on 127.0.0.1, caching
// nothing. With credentials it demands Basic authentication, checked by basic_ncsa_auth against a
// password file made at start (407 otherwise). It looks up no names on any other host.
class SquidProxy {
 public:
  explicit SquidProxy(std::optional<ProxyCredentials> credentials = std::nullopt);  // throws
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:N", without credentials
  // Access log lines so far, each "<result>/<status> <method> <target> <user>", e.g.
  // "TCP_DENIED/407 CONNECT 127.0.0.1:4000 -". squid logs a transaction when it ends (a tunnel when
  // it closes): waits up to a few seconds for at least `expected` lines.
  std::vector<std::string> access_log(size_t expected = 0) const;

 private:
  TempDir dir_{"tessark-squid"};
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
};

}  // namespace tessark::testing
