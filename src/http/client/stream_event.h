#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <asio.hpp>

#include "http/transport/response_head.h"

namespace tessark {

// What a streamed request yields: Headers, Chunk..., then exactly one Done or Error.
struct StreamEvent {
  enum class Kind { Headers, Chunk, Done, Error };
  Kind kind = Kind::Done;
  uint16_t status = 0;                         // Headers
  HeaderMap headers;                           // Headers: lower-case names, last value wins
  std::string data;                            // Chunk bytes, or the Error text

  static StreamEvent make_headers(uint16_t status, HeaderMap headers) {
    StreamEvent e;
    e.kind = Kind::Headers;
    e.status = status;
    e.headers = std::move(headers);
    return e;
  }
  static StreamEvent make_chunk(std::string bytes) {
    StreamEvent e;
    e.kind = Kind::Chunk;
    e.data = std::move(bytes);
    return e;
  }
  static StreamEvent make_done() { return StreamEvent{}; }
  static StreamEvent make_error(std::string text) {
    StreamEvent e;
    e.kind = Kind::Error;
    e.data = std::move(text);
    return e;
  }
};

// Called synchronously on the stream task's thread, so the next chunk is read only after the
// sink has taken the last one. It must not throw.
using StreamEventSink = std::function<void(StreamEvent)>;

// Completes once the consumer of a sink's events has room for more; it must honour cancellation.
using StreamPacer = std::function<asio::awaitable<void>()>;

}  // namespace tessark
