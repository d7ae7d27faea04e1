/*
 * Assembles a transport from the configuration and sends requests through it. Building runs in a
 * fixed order (TLS, proxy, redirects, authorization, client, retry layer) and stops at the first
 * error, so no partly built transport is returned. Sending goes through the retry layer when there
 * is one and straight to the client otherwise, with both paths giving the same result type.
 */
#include "http/client/retrying_transport.h"

#include <cstdlib>
#include <thread>

#include "core/base64.h"
#include "core/saturating.h"
#include "http/transport/request_headers.h"
#include "http/client/retry_middleware.h"
#include "http/transport/tls_settings.h"
#include "http/transport/transport_client.h"

namespace tessark {
namespace {

// max_idle_per_host has no per-host knob in curl; its connection cache counts busy connections
// too, so the cap leaves room for every admitted request besides the idle ones.
long connection_cache_size(const HttpClientConfig& config) {
  uint64_t idle = config.pool.max_idle_per_host;
  // A max_concurrency of 0 is counted as 256 busy connections: with 10 idle ones per host the
  // cache holds 266. The sum saturates and is then capped at 1048576, which fits a long of any
  // width.
  uint64_t busy = config.max_concurrency == 0 ? 256 : config.max_concurrency;
  uint64_t total = saturating_add(idle, busy);
  constexpr uint64_t kMax = 1 << 20;
  return static_cast<long>(total > kMax ? kMax : total);
}

// Every awaitable is made in a statement of its own: a call inside the co_await would keep its
// argument temporaries in this frame, past the size asio recycles.
asio::awaitable<std::expected<TransportResponse, ChainError>> send_through(RetryingTransport transport,
                                                                            PreparedRequest request) {
  // The middleware receives the client by reference. That reference stays valid across every retry
  // because the transport, taken by value, lives in this frame until the result is returned.
  if (transport.middleware) {
    auto handled = transport.middleware->handle(std::move(request), *transport.client);
    co_return co_await std::move(handled);
  }
  auto sending = transport.client->send(std::move(request));
  SendResult sent = co_await std::move(sending);
  // Wraps the client's bare transport error in a ChainError, the type the retry path already
  // answers with.
  if (!sent) co_return std::unexpected(ChainError(std::move(sent.error())));
  co_return std::move(*sent);
}

}  // namespace

asio::awaitable<std::expected<TransportResponse, ChainError>> RetryingTransport::send(PreparedRequest request) const {
  // Copies the transport into the new task, so replacing or destroying this object later does not
  // affect a request under way.
  return send_through(*this, std::move(request));
}

Result<RetryingTransport> build_transport_client(const HttpClientConfig& config,
                                                 const std::shared_ptr<RetryCounter>& retry_counter,
                                                 std::shared_ptr<DnsResolver> resolver) {
  return build_transport_client(config, retry_counter, std::move(resolver),
                                [](const char* name) -> const char* { return std::getenv(name); });
}

Result<RetryingTransport> build_transport_client(const HttpClientConfig& config,
                                                 const std::shared_ptr<RetryCounter>& retry_counter,
                                                 std::shared_ptr<DnsResolver> resolver,
                                                 const EnvironmentLookup& environment) {
  TransportClient::Options options;
  options.connect_timeout_ms = config.connect_timeout_ms;
  options.pool = config.pool;
  options.max_connects = connection_cache_size(config);

  auto tls = TlsSettings::from_config(config.tls);
  if (!tls) return fail(tls.error());
  options.tls = std::move(*tls);

  options.resolver = std::move(resolver);

  auto proxy = ProxySetup::from_config(config.proxy, environment);
  if (!proxy) return fail(proxy.error());
  options.proxy = std::move(*proxy);

  options.redirect = RedirectPolicy::from_config(config.redirect);

  // Basic credentials are set first and a bearer token, when present, overwrites them: with both
  // configured only the bearer value is sent. Base64 output has no characters a header would
  // refuse, so only the token is checked.
  if (config.auth) options.authorization = "Basic " + base64::encode(config.auth->username + ":" + config.auth->password);
  if (config.bearer_token) {
    std::string value = "Bearer " + *config.bearer_token;
    if (!is_header_value(value))
      return fail(TessarkError::invalid_config("invalid bearer token header: failed to parse header value"));
    options.authorization = std::move(value);
  }

  auto client = TransportClient::create(std::move(options));
  if (!client) return fail(client.error());

  RetryingTransport transport{std::move(*client), nullptr};
  // Without a retry section the middleware stays null, which is what send_through tests to send
  // just once.
  if (config.retry) {
    auto middleware = RetryMiddleware::from_config(*config.retry, retry_counter);
    if (!middleware) return fail(middleware.error());
    transport.middleware = std::move(*middleware);
  }
  return transport;
}

}  // namespace tessark
