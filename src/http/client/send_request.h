#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "core/http_client_config.h"
#include "http/client/http_request.h"
#include "http/client/retrying_transport.h"
#include "http/transport/transport_client.h"

namespace tessark {

// Builds the request, sends it through the transport (retries included) and collects the body.
// May be abandoned at any await (asio cancellation): the pending send or body read is dropped.
asio::awaitable<Result<HttpResponse>> send_request(const RetryingTransport& transport,
                                                   std::shared_ptr<const HttpClientConfig> config,
                                                   HttpRequest&& request);
// The same from a copy of `request`'s parts, which stays as it was (it may be sent again).
asio::awaitable<Result<HttpResponse>> send_request(const RetryingTransport& transport,
                                                   std::shared_ptr<const HttpClientConfig> config,
                                                   const HttpRequest& request);

// What a request is built with besides the configuration: buffered requests use both, streamed
// ones neither.
struct RequestBuildOptions {
  bool msgpack_body = true;   // in msgpack mode, a JSON body is sent as MessagePack
  bool host_override = true;  // the configured hostname_override as "Host"
};

// The request as the transport sends it: URL joined with base_url, the default headers that the
// request does not name itself (in any letter case) then the request's, the body (multipart, raw,
// or MessagePack), the Host override unless the request has a Host, and the time-out (the
// request's, else response_timeout_ms). One Content-Type goes out: the multipart or MessagePack
// one, else `content_type`, else the request's header, else the default. Fails only on a MessagePack encoding error (Internal); a bad URL or header
// makes the send fail instead.
Result<PreparedRequest> build_request(const HttpClientConfig& config, HttpRequest&& request,
                                      RequestBuildOptions options = {});
Result<PreparedRequest> build_request(const HttpClientConfig& config, const HttpRequest& request,
                                      RequestBuildOptions options = {});

// Whether `headers` has a name equal to `name` in ASCII letter case.
bool has_header(const std::map<std::string, std::string>& headers, std::string_view name);

// base_url without its trailing "/" followed by url, unless url begins with "http".
std::string join_url(std::string_view base_url, std::string url);

}  // namespace tessark
