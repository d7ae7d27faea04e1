#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "core/sse_config.h"
#include "core/tessark_error.h"
#include "http/sse/sse_line.h"
#include "http/transport/transport_client.h"

namespace tessark {

// What an SSE reader hands out: a line of the stream, or an error.
using SseItem = Result<std::string>;

// A new HTTP client for SSE readers: the HTTP library's defaults, none of an HttpClient's
// settings. Fails with Internal "SSE client build: ...".
Result<std::shared_ptr<TransportClient>> build_sse_http_client();
// The one such client every SSE reader of the process shares (built on first use, again after a
// failed build): the readers' transfers share its multis on the transfer runtimes, and so cost a
// socket each, not a thread or a multi of their own.
Result<std::shared_ptr<TransportClient>> shared_sse_http_client();

// Sends the request of one SSE connection: method, URL as given, the configured headers, then
// "Last-Event-ID" when `last_event_id` is not empty, the body with "Content-Type: application/json"
// unless a header names one (in any letter case), and `timeout_ms` over the whole exchange. With
// `default_accept` false curl's own "Accept: */*" is left out. Send failures: SseTimeout,
// ConnectionTimeout (any failure to connect), else Internal "SSE connect: ...". The status is not
// looked at.
asio::awaitable<Result<TransportResponse>> send_sse_request(std::shared_ptr<TransportClient> http,
                                                            const SseClientConfig& config,
                                                            std::string last_event_id, bool default_accept = true);

// One Server-Sent-Events response read line by line, without reconnecting. Owned by its caller,
// used by one task at a time; dropping it closes the response and ends its HTTP client.
class SseStream {
 public:
  // A stream that has already ended.
  SseStream() = default;

  // Sends the request and waits for the head. Any status but 200 is HttpError with an empty body.
  static asio::awaitable<Result<SseStream>> connect(SseClientConfig config);

  // The next forwarded line, an error, or nullopt at the end (for good). A read failure is
  // Internal "SSE read error: ..."; after a time-out every later call fails the same way, after
  // any other failure the next call finds the end. A line longer than kMaxSseLineBytes is such a
  // failure and closes the response. The response is read only as far as the caller asks.
  asio::awaitable<std::optional<SseItem>> next_line();

  // What the stream consumed itself.
  const std::string& last_event_id() const { return last_event_id_; }
  std::optional<uint64_t> retry_ms() const { return retry_ms_; }

 private:
  explicit SseStream(TransportResponse response)
      : response_(std::make_unique<TransportResponse>(std::move(response))), done_(false) {}
  void push_sse_line(std::string_view line);

  std::unique_ptr<TransportResponse> response_;
  SseLineDecoder decoder_;
  std::deque<std::string> pending_;
  std::optional<TransportError> read_failure_;
  bool done_ = true;  // without a response there is nothing to read
  std::string last_event_id_;
  std::optional<uint64_t> retry_ms_;
};

}  // namespace tessark
