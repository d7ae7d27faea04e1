#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include <asio.hpp>

#include "core/http_client_config.h"
#include "core/tessark_error.h"
#include "dns/dns_resolver.h"
#include "platform/system_proxy.h"

namespace tessark {

class TransportClient;   // the HTTP client: curl multis, pool, TLS, proxy, redirects, default headers
class RetryMiddleware;   // the optional retry layer
class PreparedRequest;
class TransportResponse;
class ChainError;

// Cheap to copy; copies share one client and its pool. HttpClient keeps one under its
// reader-writer lock and each request works on its own copy.
struct RetryingTransport {
  std::shared_ptr<TransportClient> client;
  std::shared_ptr<const RetryMiddleware> middleware;  // null: requests are sent once

  // Through the middleware chain to the client. The task holds its own copy of the transport, so
  // it may outlive this object. The response's body is read from the response itself.
  asio::awaitable<std::expected<TransportResponse, ChainError>> send(PreparedRequest request) const;
};

// The client's shared retry counter (`retries` of the metrics); the middleware holds it weakly.
using RetryCounter = std::atomic<uint64_t>;

// Synchronous; may block on certificate files. Errors: TlsError, InvalidConfig, Internal.
// Without a `proxy` section the proxy environment variables are read here, once per transport.
Result<RetryingTransport> build_transport_client(const HttpClientConfig& config,
                                                 const std::shared_ptr<RetryCounter>& retry_counter,
                                                 std::shared_ptr<DnsResolver> resolver);
// The same, with the environment read through `environment` (tests).
Result<RetryingTransport> build_transport_client(const HttpClientConfig& config,
                                                 const std::shared_ptr<RetryCounter>& retry_counter,
                                                 std::shared_ptr<DnsResolver> resolver,
                                                 const EnvironmentLookup& environment);

}  // namespace tessark
