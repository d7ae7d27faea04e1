#pragma once

#include <string>
#include <vector>

namespace tessark::testing {

struct GetOptions {
  std::string ca_file{};             // trusted CA; for https URLs defaults to Certs ca.pem
  std::string client_cert{};         // PEM files of a client identity
  std::string client_key{};
  std::string proxy{};               // e.g. TinyProxy::url() or Socks5Server::url(); empty: no proxy at all
  std::string proxy_credentials{};   // "user:password"
  bool http2 = false;              // ALPN h2 over TLS, prior knowledge over cleartext
  std::string method = "GET";
  std::string body{};                // sent when not empty
  std::vector<std::string> headers{};  // "Name: value"
  long timeout_ms = 10000;
};

struct GetResult {
  long status = 0;
  std::string body;
  std::string headers;   // the raw response head(s)
  long http_version = 0; // 1 or 2 (major), 0 when no response
  std::string error;     // libcurl's text when the exchange failed
  bool ok() const { return error.empty(); }
};

// One request with a fresh libcurl easy handle, for checking peers independently of the engine.
// Never uses proxies from the environment; decodes gzip and deflate bodies.
GetResult blocking_get(const std::string& url, const GetOptions& options = {});

}  // namespace tessark::testing
