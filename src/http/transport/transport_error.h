#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace tessark {

// How far a transfer had got when it failed. Decides between connect and request failures.
enum class TransferPhase : uint8_t {
  Connecting,  // name lookup, TCP connect, proxy tunnel, TLS handshake
  Requesting,  // connected: sending the request or waiting for the response head
  Receiving,   // the head has arrived: reading the body
};

// The time-outs a transfer ran with, so that an expired one can be told apart after the fact.
// Absent: not set (curl's own connect default then applies).
struct TransferTimeouts {
  std::optional<uint64_t> connect_ms;
  std::optional<uint64_t> total_ms;
};

// The HTTP library's error: built from what curl reports (result code, OS errno, phase), never
// from curl's error buffer, whose text names the host. It carries a chain of texts (its own,
// then each cause's) free of the URL; the URL is kept apart.
class TransportError {
 public:
  enum class Origin : uint8_t {
    Curl,       // a transfer failed
    Builder,    // the request could not be built (URL, header, option)
    Redirect,   // the redirect policy refused to go on
    Lookup,     // the name-lookup hook failed
    Cancelled,  // the owner cancelled the transfer
    Closed,     // the transport shut down under the transfer
  };

  static TransportError from_curl(CURLcode code, long os_errno, TransferPhase phase,
                                  const TransferTimeouts& timeouts = {});
  static TransportError builder(std::string reason);
  static TransportError redirect(std::string reason);
  static TransportError name_lookup(std::string reason);
  // A time-out that expired before the transfer could start (a time-out of 0).
  static TransportError expired(bool connect);
  // The server's answer broke HTTP's framing (say, a Content-Length that is not one number).
  static TransportError invalid_response(std::string reason);
  // The server refused the TLS negotiation, though curl saw it only after the handshake (TLS 1.3
  // sends the verdict on the client certificate after the client's Finished).
  static TransportError tls_refused(std::string reason);
  // The proxy answered the tunnel's CONNECT with this status rather than 2xx; `code` is curl's.
  static TransportError proxy_refused(CURLcode code, long status);
  static TransportError cancelled();
  static TransportError closed();

  // The one-line description, without causes.
  const std::string& display() const { return chain_.front(); }
  // The error's own text, then the text of each cause in turn.
  const std::vector<std::string>& chain() const { return chain_; }
  // Appends a deeper cause, e.g. the reason a certificate check gave.
  void add_cause(std::string text) { chain_.push_back(std::move(text)); }
  std::string debug() const;

  const std::optional<std::string>& url() const { return url_; }
  void set_url(std::string url) { url_ = std::move(url); }
  std::optional<std::string> take_url() {
    auto u = std::move(url_);
    url_.reset();
    return u;
  }

  Origin origin() const { return origin_; }
  CURLcode code() const { return code_; }
  long os_errno() const { return os_errno_; }
  TransferPhase phase() const { return phase_; }

  // The library's own time-out, or an OS error of kind "timed out".
  bool is_timeout() const { return timeout_; }
  // Arose while establishing the connection.
  bool is_connect() const { return connect_; }
  bool is_cancelled() const { return origin_ == Origin::Cancelled; }
  // Failed while sending the request or reading the head (not while connecting, not in the body).
  bool is_request() const { return origin_ == Origin::Curl && phase_ == TransferPhase::Requesting; }
  // The peer closed the connection without a complete answer.
  bool is_connection_closed() const { return closed_early_; }
  // The peer reset or aborted the connection.
  bool is_connection_reset() const;

 private:
  TransportError(Origin origin, std::vector<std::string> chain) : origin_(origin), chain_(std::move(chain)) {}

  Origin origin_;
  CURLcode code_ = CURLE_OK;
  long os_errno_ = 0;
  TransferPhase phase_ = TransferPhase::Connecting;
  bool timeout_ = false;
  bool connect_ = false;
  bool closed_early_ = false;
  std::vector<std::string> chain_;
  std::optional<std::string> url_;
};

// What starts the text of a failure curl reports while a client is built.
inline constexpr std::string_view kCurlBuildError = "libcurl build error: ";

// The texts of an error and its causes joined with ": ", a text equal to the one kept just
// before it left out.
std::string error_chain_text(std::span<const std::string> texts);
inline std::string error_chain_text(const TransportError& e) { return error_chain_text(e.chain()); }

}  // namespace tessark
