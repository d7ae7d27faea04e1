#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessark::testing {

class PeerProcess;

enum class FixtureMode {
  Http,   // HTTP/1.1
  Https,  // HTTP/1.1 over TLS
  H2,     // TLS with ALPN h2 and http/1.1
  H2c,    // cleartext HTTP/2 with prior knowledge
};

enum class ClientAuth {
  None,
  Request,  // asks for a certificate from the Certs client CA; clients without one get through (see /tls)
  Require,  // refuses clients without such a certificate during the handshake
};

struct FixtureOptions {
  FixtureMode mode = FixtureMode::Http;
  std::string leaf = "server";  // Certs leaf presented in TLS modes: server, expired, wronghost, selfsigned
  ClientAuth client_auth = ClientAuth::None;
  std::string tls_min{};          // "TLSv1.2", "TLSv1.3"; empty: Node's defaults
  std::string tls_max{};
};

struct FixtureStats {
  long connections = 0;  // accepted (and, with TLS, handshaken) connections
  long requests = 0;
  long inflight = 0;
  long peak = 0;         // most requests in flight at once
};

// tests/fixtures/server.js in a child process on 127.0.0.1 (routes are listed at the top of that
// file). The process ends with this object, or with the test process if it dies first.
class FixtureServer {
 public:
  explicit FixtureServer(FixtureOptions options = {});  // throws std::runtime_error
  explicit FixtureServer(FixtureMode mode) : FixtureServer(FixtureOptions{.mode = mode}) {}
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  uint16_t port() const { return port_; }
  uint16_t control_port() const { return control_port_; }
  bool tls() const;
  std::string origin() const;                           // "http://127.0.0.1:N" or "https://127.0.0.1:N"
  std::string url(std::string_view path = "/") const;   // origin() + path
  // The same server under another name ("localhost"): another host for redirects and credentials.
  std::string url_on(std::string_view host, std::string_view path = "/") const;

  // Body of a GET on the control port, which is never counted; throws when it fails.
  std::string control(std::string_view path) const;
  long count(std::string_view key) const;              // requests counted under key
  std::string requests(std::string_view key) const;    // JSON array of those requests
  FixtureStats stats() const;
  void reset() const;                                  // counters, keys and sequences to zero

 private:
  FixtureOptions options_;
  std::unique_ptr<PeerProcess> process_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
};

// The body of /bytes/n: byte i is i % 251.
std::string fixture_bytes(size_t n);

// The integer value of "name": in a flat JSON object text; -1 when absent.
long json_number(std::string_view json, std::string_view name);

// Percent-escapes everything but letters, digits and "-_." for a query value.
std::string query_escape(std::string_view s);

}  // namespace tessark::testing
