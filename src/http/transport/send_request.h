#pragma once

#include <memory>

#include <asio.hpp>

#include "core/http_client_config.h"
#include "http/transport/http_request.h"
#include "http/transport/retrying_transport.h"

namespace tessark {

// Builds the request, sends it through the transport (retries included) and collects the body.
// May be abandoned at any await (asio cancellation): the pending send or body read is dropped.
asio::awaitable<Result<HttpResponse>> send_request(RetryingTransport transport,
                                                   std::shared_ptr<const HttpClientConfig> config,
                                                   HttpRequest request);

}  // namespace tessark
