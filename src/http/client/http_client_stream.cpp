#include <exception>
#include <string>
#include <utility>

#include "http/client/classify_error.h"
#include "http/client/http_client.h"
#include "http/client/send_request.h"
#include "runtime/race.h"

namespace tessark {

namespace {

constexpr const char* kCancelled = "request cancelled";

// A sink cannot refuse an event, and whatever it does must not change the stream.
void emit(const StreamEventSink& sink, StreamEvent event) {
  if (!sink) return;
  try {
    sink(std::move(event));
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<Result<void>> HttpClient::execute_stream(HttpRequest request, CancellationToken token,
                                                         StreamEventSink sink, StreamPacer pace) {
  // Everything the stream needs is copied here; a network change or the release of the client
  // later on does not reach it.
  StreamContext ctx = stream_context();
  const HttpClientConfig& config = *ctx.config;

  auto cancelled = [&]() -> Result<void> {
    emit(sink, StreamEvent::make_error(kCancelled));
    return fail(TessarkError::internal(kCancelled));
  };

  const uint64_t limit_ms = request.timeout_ms.value_or(config.response_timeout_ms);
  auto prepared = build_request(config, std::move(request), RequestBuildOptions{.msgpack_body = false, .host_override = false});
  if (!prepared) {
    emit(sink, StreamEvent::make_error(prepared.error().display()));
    co_return fail(std::move(prepared.error()));
  }
  if (token.is_cancelled() || ctx.root_token.is_cancelled()) co_return cancelled();

  auto sent = co_await race_with_tokens(ctx.transport.send(std::move(*prepared)), token, ctx.root_token);
  if (sent.cancelled()) co_return cancelled();
  if (!*sent.value) {
    TessarkError error = classify_error(std::move(sent.value->error()), config.connect_timeout_ms, limit_ms);
    emit(sink, StreamEvent::make_error(error.display()));
    co_return fail(std::move(error));
  }
  TransportResponse response = std::move(**sent.value);
  emit(sink, StreamEvent::make_headers(response.status(), HeaderMap::from_response(response.take_headers())));

  // The sink runs before the next read, so a slow sink holds the transfer back; so does `pace`.
  for (;;) {
    if (pace) {
      auto room = co_await race_with_tokens(pace(), token, ctx.root_token);
      if (room.cancelled()) {
        response.cancel();
        co_return cancelled();
      }
    }
    auto next = co_await race_with_tokens(response.next_chunk(), token, ctx.root_token);
    if (next.cancelled()) {
      response.cancel();
      co_return cancelled();
    }
    ChunkResult& chunk = *next.value;
    if (!chunk) {
      const std::string reason = error_chain_text(chunk.error());
      emit(sink, StreamEvent::make_error("stream read error: " + reason));
      co_return fail(TessarkError::internal("stream read: " + reason));
    }
    if (!*chunk) {
      emit(sink, StreamEvent::make_done());
      co_return Result<void>{};
    }
    if (!(*chunk)->empty()) emit(sink, StreamEvent::make_chunk(std::move(**chunk)));
  }
}

}  // namespace tessark
