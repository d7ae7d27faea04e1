#include "http/transport/transport_error.h"

#include <cerrno>

#include "core/json_writer.h"
#include "core/os_error.h"

namespace tessark {
namespace {

constexpr const char* kSending = "error sending request";
constexpr const char* kConnecting = "error trying to connect";
constexpr const char* kInvalidResponse = "invalid HTTP response";
constexpr const char* kTlsFailed = "tls handshake failed";
// curl's connect time-out when none is set.
constexpr uint64_t kCurlDefaultConnectMs = 300000;

bool is_tls_code(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Codes that can only come from establishing a connection, whatever the phase says (curl may
// retry a dead pooled connection on a fresh one after the first was counted as made).
bool is_connect_code(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
         code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY || is_tls_code(code);
}

// Failures of the request itself, before any network work.
bool is_builder_code(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

std::string tls_reason(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: return "invalid peer certificate: verification failed";
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "peer certificate does not match the pinned key";
    case CURLE_SSL_CACERT_BADFILE: return "trusted certificate authorities could not be loaded";
    case CURLE_SSL_CERTPROBLEM: return "client certificate or key could not be used";
    case CURLE_SSL_CLIENTCERT: return "the server requires a client certificate";
    case CURLE_SSL_CIPHER: return "no usable cipher";
    default: return curl_easy_strerror(code);
  }
}

}  // namespace

TransportError TransportError::from_curl(CURLcode code, long os_errno, TransferPhase phase,
                                         const TransferTimeouts& timeouts) {
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  bool connect = false;
  if (is_connect_code(code)) {
    connect = true;
  } else if (phase == TransferPhase::Connecting && !is_builder_code(code)) {
    connect = true;
    // Both deadlines run from the start; the total one fired first when it is the shorter.
    if (code == CURLE_OPERATION_TIMEDOUT && timeouts.total_ms &&
        *timeouts.total_ms < timeouts.connect_ms.value_or(kCurlDefaultConnectMs)) {
      connect = false;
    }
  }

  std::vector<std::string> chain;
  bool closed_early = false;
  auto os_cause = [&](std::vector<std::string>& c) {
    if (os_errno != 0) c.push_back(os_error_with_code(os_errno));
  };

  // curl's code for a status line it cannot read; once connected it is the server's fault.
  const bool bad_status_line = code == CURLE_UNSUPPORTED_PROTOCOL && phase != TransferPhase::Connecting;
  if (is_builder_code(code) && !bad_status_line) {
    chain = {"builder error", curl_easy_strerror(code)};
  } else if (phase == TransferPhase::Receiving && !connect) {
    std::string what;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: what = "operation timed out"; break;
      case CURLE_PARTIAL_FILE: what = "connection closed before the body was complete"; closed_early = true; break;
      case CURLE_RECV_ERROR: what = "connection error"; break;
      case CURLE_BAD_CONTENT_ENCODING: what = "content decoding failed"; break;
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM: what = "http2 stream error"; break;
      case CURLE_WRITE_ERROR: what = "body consumer failed"; break;
      case CURLE_FILESIZE_EXCEEDED: what = "body too large"; break;
      default: what = curl_easy_strerror(code); break;
    }
    chain.push_back("error reading response body: " + what);
    os_cause(chain);
  } else if (connect) {
    chain = {kSending, kConnecting};
    switch (code) {
      case CURLE_COULDNT_RESOLVE_HOST:
        chain.push_back("dns error");
        chain.push_back("failed to lookup address information");
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
        chain.push_back("dns error");
        chain.push_back("failed to lookup proxy address");
        break;
      case CURLE_COULDNT_CONNECT:
        chain.push_back("tcp connect error");
        if (os_errno != 0) os_cause(chain); else chain.push_back("could not connect to server");
        break;
      case CURLE_OPERATION_TIMEDOUT:
        chain.push_back("operation timed out");
        break;
      case CURLE_PROXY:
        chain.push_back("proxy error");
        chain.push_back("the proxy refused or failed the tunnel");
        break;
      default:
        if (is_tls_code(code)) {
          chain.push_back(kTlsFailed);
          chain.push_back(tls_reason(code));
        } else if (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING) {
          chain.push_back("connection error");
          if (os_errno != 0) os_cause(chain); else chain.push_back("connection closed while connecting");
        } else {
          chain.push_back(curl_easy_strerror(code));
          os_cause(chain);
        }
        break;
    }
  } else {
    chain = {kSending};
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        chain.push_back("operation timed out");
        break;
      case CURLE_GOT_NOTHING:
        chain.push_back("connection closed before message completed");
        closed_early = true;
        break;
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
        if (os_errno == 0 || os_errno == EPIPE) {
          chain.push_back("connection closed before message completed");
          closed_early = true;
        } else {
          chain.push_back("connection error");
        }
        os_cause(chain);
        break;
      case CURLE_WEIRD_SERVER_REPLY: chain.push_back(kInvalidResponse); break;
      case CURLE_UNSUPPORTED_PROTOCOL:
        chain.push_back(kInvalidResponse);
        chain.push_back("malformed status line");
        break;
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM: chain.push_back("http2 error"); break;
      case CURLE_READ_ERROR: chain.push_back("request body could not be read"); break;
      default:
        chain.push_back(curl_easy_strerror(code));
        os_cause(chain);
        break;
    }
  }

  TransportError e(Origin::Curl, std::move(chain));
  e.code_ = code;
  e.os_errno_ = os_errno;
  e.phase_ = phase;
  e.timeout_ = timed_out;
  e.connect_ = connect;
  e.closed_early_ = closed_early;
  return e;
}

TransportError TransportError::builder(std::string reason) {
  return TransportError(Origin::Builder, {"builder error", std::move(reason)});
}

TransportError TransportError::redirect(std::string reason) {
  TransportError e(Origin::Redirect, {"error following redirect", std::move(reason)});
  e.phase_ = TransferPhase::Receiving;
  return e;
}

TransportError TransportError::name_lookup(std::string reason) {
  TransportError e(Origin::Lookup, {kSending, kConnecting, "dns error", std::move(reason)});
  e.code_ = CURLE_COULDNT_RESOLVE_HOST;
  e.connect_ = true;
  return e;
}

TransportError TransportError::expired(bool connect) {
  TransportError e(Origin::Curl, {kSending, "operation timed out"});
  e.code_ = CURLE_OPERATION_TIMEDOUT;
  e.timeout_ = true;
  e.connect_ = connect;
  e.phase_ = connect ? TransferPhase::Connecting : TransferPhase::Requesting;
  return e;
}

TransportError TransportError::invalid_response(std::string reason) {
  TransportError e(Origin::Curl, {kSending, kInvalidResponse, std::move(reason)});
  e.code_ = CURLE_WEIRD_SERVER_REPLY;
  e.phase_ = TransferPhase::Requesting;
  return e;
}

TransportError TransportError::tls_refused(std::string reason) {
  TransportError e(Origin::Curl, {kSending, kConnecting, kTlsFailed, std::move(reason)});
  e.code_ = CURLE_SSL_CONNECT_ERROR;
  e.connect_ = true;
  return e;
}

TransportError TransportError::proxy_refused(CURLcode code, long status) {
  TransportError e(Origin::Curl, {kSending, kConnecting, "proxy error",
                                  "the proxy refused the tunnel (status " + std::to_string(status) + ")"});
  e.code_ = code;
  e.connect_ = true;
  return e;
}

TransportError TransportError::cancelled() { return TransportError(Origin::Cancelled, {"request cancelled"}); }

TransportError TransportError::closed() {
  return TransportError(Origin::Closed, {"transport closed before the transfer completed"});
}

bool TransportError::is_connection_reset() const {
  return os_errno_ == ECONNRESET || os_errno_ == ECONNABORTED;
}

std::string TransportError::debug() const {
  static constexpr const char* kOrigins[] = {"Curl", "Builder", "Redirect", "Lookup", "Cancelled", "Closed"};
  static constexpr const char* kPhases[] = {"Connecting", "Requesting", "Receiving"};
  std::string s = "TransportError { origin: ";
  s += kOrigins[static_cast<int>(origin_)];
  s += ", code: " + std::to_string(static_cast<int>(code_));
  s += ", os_errno: " + std::to_string(os_errno_);
  s += ", phase: ";
  s += kPhases[static_cast<int>(phase_)];
  s += ", chain: [";
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) s += ", ";
    s += json::quote(chain_[i]);
  }
  s += "] }";
  return s;
}

std::string error_chain_text(std::span<const std::string> texts) {
  std::string out;
  const std::string* last = nullptr;
  for (const auto& t : texts) {
    if (last && t == *last) continue;
    if (last) out += ": ";
    out += t;
    last = &t;
  }
  return out;
}

}  // namespace tessark
