#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/http_client_config.h"
#include "core/tessark_error.h"
#include "http/transport/dns_resolver.h"

namespace tessark {

class TransportClient;   // the HTTP client: curl loops, pool, TLS, proxy, redirects, default headers
class RetryMiddleware;   // the optional retry layer

// Cheap to copy; copies share one client and its pool. HttpClient keeps one under its
// reader-writer lock and each request works on its own copy.
struct RetryingTransport {
  std::shared_ptr<TransportClient> client;
  std::shared_ptr<const RetryMiddleware> middleware;  // null: requests are sent once
};

// The client's shared retry counter (`retries` of the metrics); the middleware holds it weakly.
using RetryCounter = std::atomic<uint64_t>;

// Synchronous; may block on certificate files. Errors: TlsError, InvalidConfig, Internal.
Result<RetryingTransport> build_transport_client(const HttpClientConfig& config,
                                                 const std::shared_ptr<RetryCounter>& retry_counter,
                                                 std::shared_ptr<DnsResolver> resolver);

}  // namespace tessark
