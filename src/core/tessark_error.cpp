/*
 * Builds, copies, compares and prints the engine's error value. One number and two texts serve
 * every kind, so display() and debug() switch on the kind to decide which of them to show and
 * under which label. A RetryExhausted error owns its last error, which may be another
 * RetryExhausted; copying, comparing and printing follow that chain by recursion, while the
 * destructor walks it in a loop.
 */
#include "core/tessark_error.h"

#include <cstdio>

namespace tessark {

namespace {

// Texts in the debug form: double quotes and backslash escapes.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // The bytes are taken as unsigned so that those from 0x80 up fail the c < 0x20 test below and
  // pass through unchanged, which keeps UTF-8 text readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Indents every line after the first of a nested pretty form.
std::string indent_nested(const std::string& text) {
  // The first line follows a field label and so gets no indent. "A(\n    5,\n)" becomes "A(\n
  // 5,\n    )", and each further level of nesting adds four more spaces.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

TessarkError TessarkError::retry_exhausted(uint32_t attempts, TessarkError last_error) {
  TessarkError e{Kind::RetryExhausted, attempts};
  e.last_error_ = std::make_unique<TessarkError>(std::move(last_error));
  return e;
}

// A unique_ptr cannot be copied, so the copy clones the whole chain of last errors and shares
// nothing with the original.
TessarkError::TessarkError(const TessarkError& other)
    : kind_(other.kind_), number_(other.number_), text_(other.text_), second_(other.second_),
      last_error_(other.last_error_ ? std::make_unique<TessarkError>(*other.last_error_) : nullptr) {}

TessarkError& TessarkError::operator=(const TessarkError& other) {
  // The copy is complete before *this changes. If an allocation throws, the old value stays, and
  // assigning an error taken from this object's own chain works although the old chain is then
  // released.
  if (this != &other) *this = TessarkError(other);
  return *this;
}

// Long chains of RetryExhausted are released iteratively, not by recursion.
TessarkError::~TessarkError() {
  // Each step detaches the rest of the chain before the current node is deleted, so that node's
  // own destructor finds no last error and goes no deeper.
  std::unique_ptr<TessarkError> next = std::move(last_error_);
  while (next) next = std::move(next->last_error_);
}

bool TessarkError::operator==(const TessarkError& other) const {
  if (kind_ != other.kind_ || number_ != other.number_ || text_ != other.text_ || second_ != other.second_)
    return false;
  // With at least one side lacking a last error, the two are equal only if both lack it; past this
  // line both pointers can be followed.
  if (!last_error_ || !other.last_error_) return !last_error_ && !other.last_error_;
  return *last_error_ == *other.last_error_;
}

std::string_view TessarkError::kind_name(Kind kind) {
  // Indexed by the value of Kind, so the names must stand in the order of the enum. A name left
  // out at the end would compile and give an empty text.
  static constexpr std::string_view names[kKindCount] = {
      "ConnectionTimeout", "RequestTimeout", "TlsError", "DnsError", "ConnectionError", "TransportError",
      "HttpError", "WsHandshakeTimeout", "WsDisconnected", "WsAllEndpointsFailed", "RetryExhausted",
      "CircuitBreakerOpen", "QueueTimeout", "EncodeError", "DecodeError", "InvalidConfig", "SseTimeout",
      "Internal"};
  return names[static_cast<int>(kind)];
}

std::string TessarkError::display() const {
  const std::string n = std::to_string(number_);
  switch (kind_) {
    case Kind::ConnectionTimeout: return "connection timeout after " + n + "ms";
    case Kind::RequestTimeout: return "request timeout after " + n + "ms";
    case Kind::TlsError: return "TLS error: " + text_;
    case Kind::DnsError: return "DNS resolution failed for " + text_ + ": " + second_;
    case Kind::ConnectionError: return "connection failed for " + text_ + ": " + second_;
    case Kind::TransportError: return "transport request failed: " + text_;
    case Kind::HttpError: return "HTTP error: status " + n + ", body: " + text_;
    case Kind::WsHandshakeTimeout: return "WS handshake timeout after " + n + "ms";
    case Kind::WsDisconnected: return "WS disconnected: code=" + n + ", reason=" + text_;
    case Kind::WsAllEndpointsFailed: return "all WS endpoints failed (" + n + " attempted)";
    case Kind::RetryExhausted: {
      std::string out = "retry exhausted after " + n + " attempts: ";
      // The cause is printed in full after the prefix: "retry exhausted after 3 attempts:
      // connection timeout after 500ms".
      if (last_error_) out += last_error_->display();
      return out;
    }
    case Kind::CircuitBreakerOpen: return "circuit breaker is OPEN, request rejected";
    case Kind::QueueTimeout: return "queue timeout after " + n + "ms";
    case Kind::EncodeError: return "msgpack encode error: " + text_;
    case Kind::DecodeError: return "msgpack decode error: " + text_;
    case Kind::InvalidConfig: return "invalid configuration: " + text_;
    case Kind::SseTimeout: return "SSE stream timeout after " + n + "ms";
    case Kind::Internal: return "internal error: " + text_;
  }
  return {};
}

// Prints the kind's name with its fields: a single unnamed value in parentheses, labelled fields
// in braces. RetryExhausted after a 500 ms connection timeout gives "RetryExhausted { attempts: 3,
// last_error: ConnectionTimeout(500) }" in the compact form.
std::string TessarkError::debug(bool pretty) const {
  std::string name(kind_name(kind_));
  struct Field {
    const char* name;
    std::string value;
  };
  auto quoted = [](std::string_view t) {
    std::string s;
    append_quoted(s, t);
    return s;
  };
  const std::string n = std::to_string(number_);
  auto tuple = [&](std::string value) {
    // The value needs no indent_nested: it is a number or a quoted text, whose line feeds are
    // already escaped, and so stays on one line.
    return pretty ? name + "(\n    " + value + ",\n)" : name + "(" + value + ")";
  };
  auto named = [&](std::initializer_list<Field> fields) {
    std::string out = name;
    if (pretty) {
      out += " {\n";
      // A nested last_error spans several lines in the pretty form, so its later lines are shifted
      // to sit under this field.
      for (const auto& f : fields) out += std::string("    ") + f.name + ": " + indent_nested(f.value) + ",\n";
      out += "}";
    } else {
      out += " { ";
      bool first = true;
      for (const auto& f : fields) {
        if (!first) out += ", ";
        first = false;
        out += std::string(f.name) + ": " + f.value;
      }
      out += " }";
    }
    return out;
  };
  switch (kind_) {
    case Kind::ConnectionTimeout:
    case Kind::RequestTimeout:
    case Kind::WsHandshakeTimeout:
    case Kind::QueueTimeout:
    case Kind::SseTimeout: return tuple(n);
    case Kind::TlsError:
    case Kind::TransportError:
    case Kind::EncodeError:
    case Kind::DecodeError:
    case Kind::InvalidConfig:
    case Kind::Internal: return tuple(quoted(text_));
    case Kind::DnsError:
    case Kind::ConnectionError: return named({{"host", quoted(text_)}, {"reason", quoted(second_)}});
    case Kind::HttpError: return named({{"status", n}, {"body", quoted(text_)}});
    case Kind::WsDisconnected: return named({{"code", n}, {"reason", quoted(text_)}});
    case Kind::WsAllEndpointsFailed: return named({{"count", n}});
    case Kind::RetryExhausted:
      // The pretty flag is passed down, so the whole chain is printed in one form.
      return named({{"attempts", n}, {"last_error", last_error_ ? last_error_->debug(pretty) : std::string()}});
    case Kind::CircuitBreakerOpen: return name;
  }
  return name;
}

}  // namespace tessark
