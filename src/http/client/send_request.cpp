#include "http/client/send_request.h"

#include <chrono>

#include "core/text.h"
#include "core/utf8.h"
#include "http/client/classify_error.h"
#include "core/msgpack_body.h"
#include "http/client/multipart.h"

namespace tessark {

std::string join_url(std::string_view base_url, std::string url) {
  if (url.size() >= 4 && url.starts_with("http")) return url;
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out;
  out.reserve(base_url.size() + url.size());
  out.append(base_url);
  out.append(url);
  return out;
}

bool has_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& entry : headers)
    if (text::ascii_iequals(entry.first, name)) return true;
  return false;
}

namespace {

// `Request` is an rvalue, whose URL and body move on, or a const lvalue, whose parts are copied.
template <class Request>
Result<PreparedRequest> build_from(const HttpClientConfig& config, Request&& request, RequestBuildOptions options) {
  PreparedRequest prepared(http_method_name(request.method), join_url(config.base_url, std::move(request.url)));
  // One value per name: HTTP allows no repeat of a header that is not a list, and a server that
  // reads the first value would take a default for the request's own (its Authorization, say).
  const bool own_type = request.multipart || (config.msgpack && options.msgpack_body && request.body);
  const bool typed_by_argument = !own_type && request.content_type;
  const bool host_overridden = options.host_override && config.hostname_override;
  // A Content-Type header gives way to the body's own type or the `content_type` argument.
  auto superseded_type = [&](const std::string& name) {
    return (own_type || typed_by_argument) && text::ascii_iequals(name, "content-type");
  };
  for (const auto& [name, value] : config.default_headers) {
    if (has_header(request.headers, name) || superseded_type(name)) continue;
    if (host_overridden && text::ascii_iequals(name, "host")) continue;
    prepared.append_header(name, value);
  }
  for (const auto& [name, value] : request.headers) {
    if (!superseded_type(name)) prepared.append_header(name, value);
  }

  if (request.multipart) {
    MultipartBody encoded = encode_multipart(*request.multipart);
    prepared.set_body(std::move(encoded.body));
    prepared.append_header("content-type", encoded.content_type);
  } else if (config.msgpack && options.msgpack_body && request.body) {
    auto packed = json_to_msgpack(*request.body);
    if (!packed) return fail(packed.error());
    prepared.set_body(std::move(*packed));
    prepared.append_header("Content-Type", "application/msgpack");
  } else {
    if (request.body) prepared.set_body(std::move(*request.body));
    if (request.content_type) prepared.append_header("Content-Type", *request.content_type);
  }

  if (host_overridden && !has_header(request.headers, "host")) prepared.append_header("Host", *config.hostname_override);
  if (prepared.usable()) prepared.set_timeout_ms(request.timeout_ms.value_or(config.response_timeout_ms));
  return prepared;
}

}  // namespace

Result<PreparedRequest> build_request(const HttpClientConfig& config, HttpRequest&& request,
                                      RequestBuildOptions options) {
  return build_from(config, std::move(request), options);
}

Result<PreparedRequest> build_request(const HttpClientConfig& config, const HttpRequest& request,
                                      RequestBuildOptions options) {
  return build_from(config, request, options);
}

namespace {

asio::awaitable<Result<HttpResponse>> refused(TessarkError error) { co_return fail(std::move(error)); }

// The request is built and handed to the transport before: neither it nor the transport is kept in
// this frame, which stays small enough to be recycled. `Sent` is what the retry chain or, without
// one, the transport client answers; `client` keeps the latter alive while it sends.
template <class Sent>
asio::awaitable<Result<HttpResponse>> send_built(std::shared_ptr<const HttpClientConfig> config,
                                                 asio::awaitable<Sent> sending, uint64_t limit_ms,
                                                 std::shared_ptr<const TransportClient> client) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto sent = co_await std::move(sending);
  client.reset();
  if (!sent) co_return fail(classify_error(ChainError(std::move(sent.error())), config->connect_timeout_ms, limit_ms));
  TransportResponse& response = *sent;
  const uint16_t status = response.status();
  auto headers = HeaderMap::from_response(response.take_headers());

  // A short body has usually come with its head: then it needs no wait of its own.
  BodyResult body;
  if (auto ready = response.try_collect()) {
    body = std::move(*ready);
  } else {
    auto collecting = response.collect();
    body = co_await std::move(collecting);
  }
  if (!body) co_return fail(TessarkError::internal("read body: " + body.error().display()));

  auto elapsed = Clock::now() - start;
  const uint64_t elapsed_ms =
      elapsed.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (status >= 400) co_return fail(TessarkError::http_error(status, utf8::to_valid_lossy(*body)));

  if (config->msgpack && !body->empty()) {
    if (auto it = headers.find("content-type"); it != headers.end() && it->second.contains("msgpack")) {
      auto json = msgpack_to_json(*body);
      if (!json) co_return fail(std::move(json.error()));
      *body = std::move(*json);
    }
  }
  co_return HttpResponse{status, std::move(headers), std::move(*body), elapsed_ms};
}

template <class Request>
asio::awaitable<Result<HttpResponse>> send_from(const RetryingTransport& transport,
                                                std::shared_ptr<const HttpClientConfig> config, Request&& request) {
  // A time-out names the limit that fired: the request's own (or the adaptive one) when it has one.
  const uint64_t limit_ms = request.timeout_ms.value_or(config->response_timeout_ms);
  auto prepared = build_request(*config, std::forward<Request>(request));
  if (!prepared) return refused(std::move(prepared.error()));
  prepared->collect_body();
  // Awaitables start when awaited: the request is sent when send_built first runs.
  if (!transport.middleware) {
    auto sending = transport.client->send(std::move(*prepared));
    return send_built(std::move(config), std::move(sending), limit_ms, transport.client);
  }
  auto sending = transport.send(std::move(*prepared));
  return send_built(std::move(config), std::move(sending), limit_ms, nullptr);
}

}  // namespace

asio::awaitable<Result<HttpResponse>> send_request(const RetryingTransport& transport,
                                                   std::shared_ptr<const HttpClientConfig> config,
                                                   HttpRequest&& request) {
  return send_from(transport, std::move(config), std::move(request));
}

asio::awaitable<Result<HttpResponse>> send_request(const RetryingTransport& transport,
                                                   std::shared_ptr<const HttpClientConfig> config,
                                                   const HttpRequest& request) {
  return send_from(transport, std::move(config), request);
}

}  // namespace tessark
