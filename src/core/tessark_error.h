/*
 * Defines the error value that Result<T> carries throughout the library. Errors are made by the
 * named factories, since the constructors that set a kind are private, and each factory puts its
 * arguments into a shared set of members: one number, two texts and an owned last error. The
 * accessors read those members back under the name that suits the kind, so callers look at kind()
 * first. fail() wraps an error for return from a function that yields a Result.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessark {

// The one error value of the engine. The kind order is fixed: the bindings switch on it.
class TessarkError {
 public:
  enum class Kind : uint8_t {
    ConnectionTimeout = 0,
    RequestTimeout,
    TlsError,
    DnsError,
    ConnectionError,
    TransportError,
    HttpError,
    WsHandshakeTimeout,
    WsDisconnected,
    WsAllEndpointsFailed,
    RetryExhausted,
    CircuitBreakerOpen,
    QueueTimeout,
    EncodeError,
    DecodeError,
    InvalidConfig,
    SseTimeout,
    Internal,
  };
  // One more than the value of Internal, the last kind (17). A new kind needs this count raised, a
  // name in kind_name(), and a case in both display() and debug().
  static constexpr int kKindCount = 18;

  // The type of the second value picks the constructor in these braced returns: an integer goes to
  // number_, a string to text_.
  static TessarkError connection_timeout(uint64_t ms) { return {Kind::ConnectionTimeout, ms}; }
  static TessarkError request_timeout(uint64_t ms) { return {Kind::RequestTimeout, ms}; }
  static TessarkError tls_error(std::string text) { return {Kind::TlsError, std::move(text)}; }
  static TessarkError dns_error(std::string host, std::string reason) {
    return {Kind::DnsError, std::move(host), std::move(reason)};
  }
  static TessarkError connection_error(std::string host, std::string reason) {
    return {Kind::ConnectionError, std::move(host), std::move(reason)};
  }
  static TessarkError transport_error(std::string text) { return {Kind::TransportError, std::move(text)}; }
  static TessarkError http_error(uint16_t status, std::string body) {
    TessarkError e{Kind::HttpError, std::move(body)};
    // No constructor takes both a number and a text, so the number is set afterwards. It comes
    // from a uint16_t, so the narrowing cast in status() loses nothing.
    e.number_ = status;
    return e;
  }
  static TessarkError ws_handshake_timeout(uint64_t ms) { return {Kind::WsHandshakeTimeout, ms}; }
  static TessarkError ws_disconnected(uint16_t code, std::string reason) {
    TessarkError e{Kind::WsDisconnected, std::move(reason)};
    e.number_ = code;
    return e;
  }
  static TessarkError ws_all_endpoints_failed(uint64_t count) { return {Kind::WsAllEndpointsFailed, count}; }
  static TessarkError retry_exhausted(uint32_t attempts, TessarkError last_error);
  static TessarkError circuit_breaker_open() { return TessarkError{Kind::CircuitBreakerOpen}; }
  static TessarkError queue_timeout(uint64_t ms) { return {Kind::QueueTimeout, ms}; }
  static TessarkError encode_error(std::string text) { return {Kind::EncodeError, std::move(text)}; }
  static TessarkError decode_error(std::string text) { return {Kind::DecodeError, std::move(text)}; }
  static TessarkError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
  static TessarkError sse_timeout(uint64_t ms) { return {Kind::SseTimeout, ms}; }
  static TessarkError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  TessarkError(const TessarkError& other);
  TessarkError& operator=(const TessarkError& other);
  // Declared because the user-written copy operations and destructor suppress the implicit moves.
  // A move hands over the chain of last errors without cloning it; the source keeps its kind and
  // number but has no last error.
  TessarkError(TessarkError&&) noexcept = default;
  TessarkError& operator=(TessarkError&&) noexcept = default;
  ~TessarkError();

  Kind kind() const { return kind_; }
  int kind_index() const { return static_cast<int>(kind_); }
  static std::string_view kind_name(Kind kind);

  // Field accessors; each is meaningful only for the kinds that carry that field.
  uint64_t millis() const { return number_; }     // the *Timeout kinds
  uint16_t status() const { return static_cast<uint16_t>(number_); }  // HttpError
  uint16_t code() const { return static_cast<uint16_t>(number_); }    // WsDisconnected
  uint64_t count() const { return number_; }      // WsAllEndpointsFailed
  uint32_t attempts() const { return static_cast<uint32_t>(number_); }  // RetryExhausted
  const std::string& text() const { return text_; }    // the one-text kinds
  const std::string& host() const { return text_; }    // DnsError, ConnectionError
  // WsDisconnected has a single text and keeps its reason in text_; DnsError and ConnectionError
  // keep the host there and the reason in second_.
  const std::string& reason() const { return kind_ == Kind::WsDisconnected ? text_ : second_; }
  const std::string& body() const { return text_; }    // HttpError
  // Null when there is no last error. The object pointed to belongs to this error and goes when
  // this one is destroyed or assigned to.
  const TessarkError* last_error() const { return last_error_.get(); }

  // The user-facing message.
  std::string display() const;
  // The developer's form; `pretty` gives one field per line.
  std::string debug(bool pretty = false) const;
  // The underlying cause: last_error of RetryExhausted, nothing otherwise.
  const TessarkError* source() const { return last_error_.get(); }

  bool operator==(const TessarkError& other) const;

 private:
  explicit TessarkError(Kind kind) : kind_(kind) {}
  TessarkError(Kind kind, uint64_t number) : kind_(kind), number_(number) {}
  TessarkError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  TessarkError(Kind kind, std::string first, std::string second)
      : kind_(kind), text_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  // Milliseconds, a status, a close code or a count, depending on the kind; 0 for the kinds
  // without a number.
  uint64_t number_ = 0;
  std::string text_;
  std::string second_;
  // Set by retry_exhausted() alone, and null in a newly made error of another kind.
  std::unique_ptr<TessarkError> last_error_;
};

template <typename T>
using Result = std::expected<T, TessarkError>;

// Lets a function write "return fail(...)" whatever the T of its Result, as std::unexpected
// converts to an expected with that error type.
inline std::unexpected<TessarkError> fail(TessarkError e) { return std::unexpected<TessarkError>(std::move(e)); }

}  // namespace tessark
