/*
 * Turns an engine failure into the single JavaScript error that scripts can parse. to_napi_error
 * builds an ErrorInfo from the failure, serializes it and puts the JSON behind kErrorPrefix. A
 * fixed table gives the code and phase, a bit mask or the HTTP status decides whether a retry
 * makes sense, and details_of fills in the fields that suit the kind. A failure that holds an
 * earlier one is recorded by recursion, both when building and when writing.
 */
#include "napi/error_info.h"

#include <exception>
#include <string>
#include <limits>

namespace tessark::napi {
namespace {

using Kind = TessarkError::Kind;

struct KindRecord {
  std::string_view code;
  std::string_view phase;
};

// Indexed by kind_index(), so the rows must stay in the order of TessarkError::Kind. A new kind
// needs its row at the same position, and its bit in kRetryableKinds if it may be retried.
constexpr KindRecord kKindRecords[TessarkError::kKindCount] = {
    {"CONNECTION_TIMEOUT", "connect"},
    {"REQUEST_TIMEOUT", "request"},
    {"TLS_ERROR", "tls"},
    {"DNS_ERROR", "dns"},
    {"CONNECTION_ERROR", "connect"},
    {"TRANSPORT_ERROR", "request"},
    {"HTTP_ERROR", "response"},
    {"WS_HANDSHAKE_TIMEOUT", "connect"},
    {"WS_DISCONNECTED", "request"},
    {"WS_ALL_ENDPOINTS_FAILED", "connect"},
    {"RETRY_EXHAUSTED", "request"},
    {"CIRCUIT_BREAKER_OPEN", "request"},
    {"QUEUE_TIMEOUT", "queue"},
    {"ENCODE_ERROR", "encode"},
    {"DECODE_ERROR", "decode"},
    {"INVALID_CONFIG", "config"},
    {"SSE_TIMEOUT", "request"},
    {"INTERNAL_ERROR", "internal"},
};

// Kinds 0 to 5, 7, 8, 9 and 11; HttpError decides by its status.
constexpr uint32_t kRetryableKinds = 0xBBF;

ErrorDetails details_of(const TessarkError& error) {
  ErrorDetails details;
  switch (error.kind()) {
    case Kind::ConnectionTimeout:
    case Kind::RequestTimeout:
    case Kind::WsHandshakeTimeout:
    case Kind::QueueTimeout:
    case Kind::SseTimeout:
      details.timeout_ms = error.millis();
      break;
    case Kind::TlsError:
    case Kind::TransportError:
    case Kind::EncodeError:
    case Kind::DecodeError:
    case Kind::InvalidConfig:
    case Kind::Internal:
      details.reason = error.text();
      break;
    case Kind::DnsError:
    case Kind::ConnectionError:
      details.host = error.host();
      details.reason = error.reason();
      break;
    case Kind::HttpError:
      details.status = error.status();
      details.body = error.body();
      break;
    case Kind::WsDisconnected:
      // Here status holds the disconnect's code(), not an HTTP status; readers tell the two apart
      // by the record's code.
      details.status = error.code();
      details.reason = error.reason();
      break;
    case Kind::WsAllEndpointsFailed:
      // A count too large for 32 bits is left out rather than cut: 4294967296 would otherwise read
      // as 0 attempts.
      if (error.count() <= std::numeric_limits<uint32_t>::max()) details.attempts = static_cast<uint32_t>(error.count());
      break;
    case Kind::RetryExhausted:
      details.attempts = error.attempts();
      if (const TessarkError* last = error.last_error())
        details.last_error = std::make_unique<ErrorInfo>(ErrorInfo::from_error(*last));
      break;
    case Kind::CircuitBreakerOpen:
      break;
  }
  return details;
}

}  // namespace

ErrorInfo ErrorInfo::from_error(const TessarkError& error) {
  const auto index = static_cast<size_t>(error.kind_index());
  ErrorInfo info;
  info.code = kKindRecords[index].code;
  info.phase = kKindRecords[index].phase;
  // Status 500 is retryable and 499 is not. For the other kinds the index picks a bit:
  // RETRY_EXHAUSTED is row 10, and 0xBBF >> 10 is 2, whose low bit is 0, so false.
  info.retryable = error.kind() == Kind::HttpError ? error.status() > 499 : ((kRetryableKinds >> index) & 1) != 0;
  info.message = error.display();
  info.details = details_of(error);
  return info;
}

void ErrorInfo::write_json(json::Writer& out) const {
  out.begin_object();
  out.key("code").string(code);
  out.key("phase").string(phase);
  out.key("retryable").boolean(retryable);
  out.key("message").string(message);
  out.key("details").begin_object();
  // Each test is for presence, not value: a status of 0 is still written, an absent field leaves
  // no key, and details may end up as an empty object.
  if (details.status) out.key("status").unsigned_integer(*details.status);
  if (details.body) out.key("body").string(*details.body);
  if (details.timeout_ms) out.key("timeoutMs").unsigned_integer(*details.timeout_ms);
  if (details.host) out.key("host").string(*details.host);
  if (details.reason) out.key("reason").string(*details.reason);
  if (details.attempts) out.key("attempts").unsigned_integer(*details.attempts);
  if (details.last_error) {
    out.key("lastError");
    details.last_error->write_json(out);
  }
  out.end_object();
  out.end_object();
}

std::string ErrorInfo::to_json() const {
  json::Writer out;
  write_json(out);
  return out.take();
}

JsError to_napi_error(TessarkError error) {
  std::string message;
  try {
    const ErrorInfo info = ErrorInfo::from_error(error);
    message.reserve(128);
    message += kErrorPrefix;
    message += info.to_json();
  } catch (const std::exception& e) {
    // Replaces whatever was already built, prefix included, so this fallback text does not start
    // with kErrorPrefix and must not be parsed as JSON.
    message = std::string("failed to serialize tessark error: ") + e.what() + "; original error: " + error.display();
  }
  return JsError{napi_generic_failure, std::move(message)};
}

}  // namespace tessark::napi
