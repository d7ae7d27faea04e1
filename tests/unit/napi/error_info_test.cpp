#include "napi/error_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark::napi {
namespace {

struct KindCase {
  TessarkError error;
  std::string json;
};

TEST(ErrorInfo, EveryKindHasItsRecord) {
  using E = TessarkError;
  const std::vector<KindCase> cases = {
      {E::connection_timeout(1500),
       R"j({"code":"CONNECTION_TIMEOUT","phase":"connect","retryable":true,"message":"connection timeout after 1500ms","details":{"timeoutMs":1500}})j"},
      {E::request_timeout(5000),
       R"j({"code":"REQUEST_TIMEOUT","phase":"request","retryable":true,"message":"request timeout after 5000ms","details":{"timeoutMs":5000}})j"},
      {E::tls_error("bad cert"),
       R"j({"code":"TLS_ERROR","phase":"tls","retryable":true,"message":"TLS error: bad cert","details":{"reason":"bad cert"}})j"},
      {E::dns_error("example.test", "no answer"),
       R"j({"code":"DNS_ERROR","phase":"dns","retryable":true,"message":"DNS resolution failed for example.test: no answer","details":{"host":"example.test","reason":"no answer"}})j"},
      {E::connection_error("127.0.0.1:9", "refused"),
       R"j({"code":"CONNECTION_ERROR","phase":"connect","retryable":true,"message":"connection failed for 127.0.0.1:9: refused","details":{"host":"127.0.0.1:9","reason":"refused"}})j"},
      {E::transport_error("reset"),
       R"j({"code":"TRANSPORT_ERROR","phase":"request","retryable":true,"message":"transport request failed: reset","details":{"reason":"reset"}})j"},
      {E::http_error(503, "busy"),
       R"j({"code":"HTTP_ERROR","phase":"response","retryable":true,"message":"HTTP error: status 503, body: busy","details":{"status":503,"body":"busy"}})j"},
      {E::ws_handshake_timeout(250),
       R"j({"code":"WS_HANDSHAKE_TIMEOUT","phase":"connect","retryable":true,"message":"WS handshake timeout after 250ms","details":{"timeoutMs":250}})j"},
      {E::ws_disconnected(1006, "gone"),
       R"j({"code":"WS_DISCONNECTED","phase":"request","retryable":true,"message":"WS disconnected: code=1006, reason=gone","details":{"status":1006,"reason":"gone"}})j"},
      {E::ws_all_endpoints_failed(3),
       R"j({"code":"WS_ALL_ENDPOINTS_FAILED","phase":"connect","retryable":true,"message":"all WS endpoints failed (3 attempted)","details":{"attempts":3}})j"},
      {E::retry_exhausted(3, E::request_timeout(5000)),
       R"j({"code":"RETRY_EXHAUSTED","phase":"request","retryable":false,"message":"retry exhausted after 3 attempts: request timeout after 5000ms","details":{"attempts":3,"lastError":{"code":"REQUEST_TIMEOUT","phase":"request","retryable":true,"message":"request timeout after 5000ms","details":{"timeoutMs":5000}}}})j"},
      {E::circuit_breaker_open(),
       R"j({"code":"CIRCUIT_BREAKER_OPEN","phase":"request","retryable":true,"message":"circuit breaker is OPEN, request rejected","details":{}})j"},
      {E::queue_timeout(100),
       R"j({"code":"QUEUE_TIMEOUT","phase":"queue","retryable":false,"message":"queue timeout after 100ms","details":{"timeoutMs":100}})j"},
      {E::encode_error("depth"),
       R"j({"code":"ENCODE_ERROR","phase":"encode","retryable":false,"message":"msgpack encode error: depth","details":{"reason":"depth"}})j"},
      {E::decode_error("eof"),
       R"j({"code":"DECODE_ERROR","phase":"decode","retryable":false,"message":"msgpack decode error: eof","details":{"reason":"eof"}})j"},
      {E::invalid_config("bad \"x\"\nnext"),
       R"j({"code":"INVALID_CONFIG","phase":"config","retryable":false,"message":"invalid configuration: bad \"x\"\nnext","details":{"reason":"bad \"x\"\nnext"}})j"},
      {E::sse_timeout(30000),
       R"j({"code":"SSE_TIMEOUT","phase":"request","retryable":false,"message":"SSE stream timeout after 30000ms","details":{"timeoutMs":30000}})j"},
      {E::internal("request cancelled"),
       R"j({"code":"INTERNAL_ERROR","phase":"internal","retryable":false,"message":"internal error: request cancelled","details":{"reason":"request cancelled"}})j"},
  };
  ASSERT_EQ(cases.size(), static_cast<size_t>(TessarkError::kKindCount));
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(cases[i].error.kind_index(), static_cast<int>(i));
    EXPECT_EQ(ErrorInfo::from_error(cases[i].error).to_json(), cases[i].json) << "kind " << i;
  }
}

TEST(ErrorInfo, HttpErrorIsRetryableFromStatus500) {
  for (auto [status, retryable] : std::vector<std::pair<uint16_t, bool>>{{404, false}, {499, false}, {500, true}, {599, true}})
    EXPECT_EQ(ErrorInfo::from_error(TessarkError::http_error(status, "")).retryable, retryable) << status;
}

TEST(ErrorInfo, EmptyTextsStayPresent) {
  EXPECT_EQ(ErrorInfo::from_error(TessarkError::tls_error("")).to_json(),
            R"j({"code":"TLS_ERROR","phase":"tls","retryable":true,"message":"TLS error: ","details":{"reason":""}})j");
  EXPECT_EQ(ErrorInfo::from_error(TessarkError::http_error(404, "")).to_json(),
            R"j({"code":"HTTP_ERROR","phase":"response","retryable":false,"message":"HTTP error: status 404, body: ","details":{"status":404,"body":""}})j");
}

TEST(ErrorInfo, EndpointCountBeyond32BitsIsLeftOut) {
  const auto info = ErrorInfo::from_error(TessarkError::ws_all_endpoints_failed(4294967296ull));
  EXPECT_FALSE(info.details.attempts.has_value());
  EXPECT_NE(info.to_json().find(R"j("details":{})j"), std::string::npos);
  EXPECT_EQ(ErrorInfo::from_error(TessarkError::ws_all_endpoints_failed(4294967295ull)).details.attempts, 4294967295u);
}

TEST(ErrorInfo, NestedRetryExhaustedKeepsItsDepth) {
  auto inner = TessarkError::retry_exhausted(2, TessarkError::http_error(502, "bad gateway"));
  const auto info = ErrorInfo::from_error(TessarkError::retry_exhausted(4, inner));
  ASSERT_NE(info.details.last_error, nullptr);
  ASSERT_NE(info.details.last_error->details.last_error, nullptr);
  const ErrorInfo& innermost = *info.details.last_error->details.last_error;
  EXPECT_EQ(innermost.code, "HTTP_ERROR");
  EXPECT_TRUE(innermost.retryable);
  EXPECT_EQ(innermost.details.status, 502);
  EXPECT_EQ(info.details.last_error->details.attempts, 2u);
  EXPECT_EQ(innermost.details.last_error, nullptr);
}

TEST(ErrorInfo, ControlCharactersAreEscaped) {
  const auto json = ErrorInfo::from_error(TessarkError::internal(std::string("a\x01\tb\\\x1f", 6))).to_json();
  EXPECT_NE(json.find(R"j("reason":"a\u0001\tb\\\u001f")j"), std::string::npos) << json;
  const auto utf8 = ErrorInfo::from_error(TessarkError::internal("café ✓")).to_json();
  EXPECT_NE(utf8.find("\"reason\":\"café ✓\""), std::string::npos) << utf8;
}

TEST(ToNapiError, IsGenericFailureWithPrefixedRecord) {
  const JsError error = to_napi_error(TessarkError::invalid_config("expected value at line 1 column 1"));
  EXPECT_EQ(error.status, napi_generic_failure);
  EXPECT_EQ(error.message,
            R"j(TESSARK_ERROR:{"code":"INVALID_CONFIG","phase":"config","retryable":false,"message":"invalid configuration: expected value at line 1 column 1","details":{"reason":"expected value at line 1 column 1"}})j");
  EXPECT_EQ(to_napi_error(TessarkError::http_error(500, "x")).status, napi_generic_failure);
}

}  // namespace
}  // namespace tessark::napi
