#include <gtest/gtest.h>

#include "core/tessark_error.h"

using tessark::TessarkError;

TEST(TessarkError, DisplayTable) {
  struct Case {
    TessarkError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {TessarkError::connection_timeout(0), "connection timeout after 0ms", "ConnectionTimeout(0)"},
      {TessarkError::connection_timeout(UINT64_MAX), "connection timeout after 18446744073709551615ms",
       "ConnectionTimeout(18446744073709551615)"},
      {TessarkError::request_timeout(30000), "request timeout after 30000ms", "RequestTimeout(30000)"},
      {TessarkError::tls_error("bad"), "TLS error: bad", "TlsError(\"bad\")"},
      {TessarkError::dns_error("h", "r"), "DNS resolution failed for h: r",
       "DnsError { host: \"h\", reason: \"r\" }"},
      {TessarkError::connection_error("h", "r"), "connection failed for h: r",
       "ConnectionError { host: \"h\", reason: \"r\" }"},
      {TessarkError::transport_error("x"), "transport request failed: x", "TransportError(\"x\")"},
      {TessarkError::http_error(404, ""), "HTTP error: status 404, body: ",
       "HttpError { status: 404, body: \"\" }"},
      {TessarkError::ws_handshake_timeout(5), "WS handshake timeout after 5ms", "WsHandshakeTimeout(5)"},
      {TessarkError::ws_disconnected(1000, "bye"), "WS disconnected: code=1000, reason=bye",
       "WsDisconnected { code: 1000, reason: \"bye\" }"},
      {TessarkError::ws_all_endpoints_failed(3), "all WS endpoints failed (3 attempted)",
       "WsAllEndpointsFailed { count: 3 }"},
      {TessarkError::circuit_breaker_open(), "circuit breaker is OPEN, request rejected", "CircuitBreakerOpen"},
      {TessarkError::queue_timeout(7), "queue timeout after 7ms", "QueueTimeout(7)"},
      {TessarkError::encode_error("e"), "msgpack encode error: e", "EncodeError(\"e\")"},
      {TessarkError::decode_error("d"), "msgpack decode error: d", "DecodeError(\"d\")"},
      {TessarkError::invalid_config("c"), "invalid configuration: c", "InvalidConfig(\"c\")"},
      {TessarkError::sse_timeout(9), "SSE stream timeout after 9ms", "SseTimeout(9)"},
      {TessarkError::internal("q\"\n"), "internal error: q\"\n", "Internal(\"q\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

TEST(TessarkError, RetryExhaustedChain) {
  auto inner = TessarkError::retry_exhausted(3, TessarkError::request_timeout(30000));
  EXPECT_EQ(inner.display(), "retry exhausted after 3 attempts: request timeout after 30000ms");
  ASSERT_NE(inner.source(), nullptr);
  EXPECT_EQ(inner.source()->kind(), TessarkError::Kind::RequestTimeout);
  EXPECT_EQ(inner.source()->source(), nullptr);
  EXPECT_EQ(inner.debug(), "RetryExhausted { attempts: 3, last_error: RequestTimeout(30000) }");
  EXPECT_EQ(inner.debug(true),
            "RetryExhausted {\n    attempts: 3,\n    last_error: RequestTimeout(\n        30000,\n    ),\n}");
  auto outer = TessarkError::retry_exhausted(2, inner);
  EXPECT_EQ(outer.display(),
            "retry exhausted after 2 attempts: retry exhausted after 3 attempts: request timeout after 30000ms");
  auto copy = outer;
  EXPECT_EQ(copy, outer);
  EXPECT_EQ(copy.source()->source()->kind(), TessarkError::Kind::RequestTimeout);
}

TEST(TessarkError, DeepChainReleasesWithoutRecursion) {
  auto e = TessarkError::internal("root");
  for (int i = 0; i < 200000; ++i) e = TessarkError::retry_exhausted(1, std::move(e));
  EXPECT_EQ(e.kind(), TessarkError::Kind::RetryExhausted);
}

TEST(TessarkError, PrettyNamedFields) {
  EXPECT_EQ(TessarkError::dns_error("a", "b").debug(true), "DnsError {\n    host: \"a\",\n    reason: \"b\",\n}");
  EXPECT_EQ(TessarkError::tls_error("x").debug(true), "TlsError(\n    \"x\",\n)");
}
