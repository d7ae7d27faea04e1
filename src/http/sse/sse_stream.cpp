#include "http/sse/sse_stream.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "http/client/classify_error.h"
#include "http/client/send_request.h"
#include "http/transport/tls_settings.h"

namespace tessark {

namespace {

std::string error_text(const TessarkError& e) { return e.kind() == TessarkError::Kind::Internal ? e.text() : e.display(); }

TessarkError send_error(const ChainError& error, uint64_t timeout_ms) {
  if (const TransportError* t = error.transport()) {
    if (t->is_timeout()) return TessarkError::sse_timeout(timeout_ms);
    if (t->is_connect()) return TessarkError::connection_timeout(timeout_ms);
  }
  return TessarkError::internal("SSE connect: " + error_chain_text(error));
}

std::optional<SseItem> failure(TessarkError e) { return SseItem(fail(std::move(e))); }

}  // namespace

Result<std::shared_ptr<TransportClient>> build_sse_http_client() {
  TransportClient::Options options;
  // Like the library's default client: no connect limit of its own (the request's time-out
  // still covers connecting), proxies from the environment, redirects followed.
  options.connect_timeout_ms = std::numeric_limits<uint64_t>::max();
  auto proxy = ProxySetup::from_config(std::nullopt, [](const char* name) -> const char* { return std::getenv(name); });
  if (!proxy) return fail(TessarkError::internal("SSE client build: " + error_text(proxy.error())));
  options.proxy = std::move(*proxy);
  // Many unrelated readers: their transfers go round the transfer runtimes.
  options.spread_transfers = true;
  // The platform's trust roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), as an HTTP client without
  // a `tls` section has them, rather than curl's compiled-in bundle.
  auto tls = TlsSettings::from_config(TlsConfig{});
  if (!tls) return fail(TessarkError::internal("SSE client build: " + error_text(tls.error())));
  options.tls = std::move(*tls);
  auto built = TransportClient::create(std::move(options));
  if (!built) return fail(TessarkError::internal("SSE client build: " + error_text(built.error())));
  return std::move(*built);
}

Result<std::shared_ptr<TransportClient>> shared_sse_http_client() {
  static std::mutex mu;
  static std::shared_ptr<TransportClient>* shared = new std::shared_ptr<TransportClient>();
  std::lock_guard lk(mu);
  if (*shared) return *shared;
  auto built = build_sse_http_client();
  if (built) *shared = *built;
  return built;
}

asio::awaitable<Result<TransportResponse>> send_sse_request(std::shared_ptr<TransportClient> http,
                                                            const SseClientConfig& config,
                                                            std::string last_event_id, bool default_accept) {
  // Everything is taken from `config` before the first suspension.
  const uint64_t timeout_ms = config.timeout_ms;

  PreparedRequest request(to_string(config.method), config.url);
  for (const auto& [name, value] : config.headers) request.append_header(name, value);
  if (!last_event_id.empty()) request.append_header("Last-Event-ID", last_event_id);
  if (config.body) {
    request.set_body(*config.body);
    // A content type the caller gave, in any letter case, is the only one.
    if (!has_header(config.headers, "content-type")) request.append_header("Content-Type", "application/json");
  }
  request.set_timeout_ms(timeout_ms);
  if (!default_accept) request.omit_default_header("accept");

  auto sent = co_await http->send(std::move(request));
  if (!sent) co_return fail(send_error(sent.error(), timeout_ms));
  co_return std::move(*sent);
}

asio::awaitable<Result<SseStream>> SseStream::connect(SseClientConfig config) {
  auto http = shared_sse_http_client();
  if (!http) co_return fail(std::move(http.error()));
  // The one-shot stream sends only the headers it is given (and curl's Accept-Encoding).
  auto sent = co_await send_sse_request(std::move(*http), config, std::string(), false);
  if (!sent) co_return fail(std::move(sent.error()));
  if (sent->status() != 200) co_return fail(TessarkError::http_error(sent->status(), std::string()));
  co_return SseStream(std::move(*sent));
}

void SseStream::push_sse_line(std::string_view line) {
  SseLine scanned = scan_sse_line(line);
  switch (scanned.kind) {
    case SseLine::Kind::Line: pending_.push_back(std::move(scanned.text)); break;
    case SseLine::Kind::Id: last_event_id_ = std::move(scanned.text); break;
    case SseLine::Kind::Retry: retry_ms_ = scanned.retry_ms; break;
    case SseLine::Kind::Comment: break;
  }
}

asio::awaitable<std::optional<SseItem>> SseStream::next_line() {
  for (;;) {
    if (!pending_.empty()) {
      std::string line = std::move(pending_.front());
      pending_.pop_front();
      co_return SseItem(std::move(line));
    }
    if (done_) co_return std::nullopt;

    // Every complete line is scanned before the first of them is handed out.
    while (auto line = decoder_.next_line()) push_sse_line(*line);
    if (!pending_.empty()) continue;
    if (decoder_.overlong()) {
      done_ = true;
      response_.reset();
      co_return failure(TessarkError::internal(sse_line_too_long("SSE read error: ")));
    }
    if (decoder_.finished()) {
      done_ = true;
      continue;
    }

    if (read_failure_) {
      // Once the time-out has passed nothing more can be read; any other failure reads as the end
      // of a broken body.
      if (read_failure_->is_timeout())
        co_return failure(TessarkError::internal("SSE read error: " + error_chain_text(*read_failure_)));
      decoder_.finish();
      continue;
    }

    ChunkResult chunk = co_await response_->next_chunk();
    if (!chunk) {
      decoder_.flush_split_character();
      read_failure_ = std::move(chunk.error());
      co_return failure(TessarkError::internal("SSE read error: " + error_chain_text(*read_failure_)));
    }
    if (!*chunk) {
      decoder_.finish();
      continue;
    }
    decoder_.feed(**chunk);
  }
}

}  // namespace tessark
