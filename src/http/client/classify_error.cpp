#include "http/client/classify_error.h"

#include <limits>

#include "core/text.h"
#include "http/transport/redirect_policy.h"

namespace tessark {

std::string ChainError::display() const {
  if (auto* t = transport()) return t->display();
  return retry()->display();
}

std::string ChainError::debug() const {
  if (auto* t = transport()) return t->debug();
  return retry()->debug();
}

std::vector<std::string> ChainError::chain() const {
  if (auto* t = transport()) return t->chain();
  return retry()->chain();
}

std::string RetryError::display() const {
  if (kind_ == Kind::WithRetries) return "Request failed after " + std::to_string(retries_) + " retries";
  return err_.display();
}

std::string RetryError::debug() const {
  if (kind_ == Kind::WithRetries)
    return "WithRetries { retries: " + std::to_string(retries_) + ", err: " + err_.debug() + " }";
  return "Error(" + err_.debug() + ")";
}

std::vector<std::string> RetryError::chain() const {
  if (kind_ == Kind::WithRetries) return {display()};
  return err_.chain();
}

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.contains(n)) return true;
  return false;
}

TessarkError classify_transport(TransportError e, uint64_t connect_timeout_ms, uint64_t response_timeout_ms) {
  const bool timeout = e.is_timeout();
  const bool connect = e.is_connect();
  std::string host;
  if (auto url = e.take_url()) host = std::string(url_host(*url));
  if (host.empty()) host = "unknown";
  std::string text = error_chain_text(e);
  const std::string lower = text::ascii_lower(text);

  if (timeout && connect) return TessarkError::connection_timeout(connect_timeout_ms);
  if (timeout) return TessarkError::request_timeout(response_timeout_ms);
  if (contains_any(lower, {"dns", "failed to lookup address", "failed to resolve", "no record found"}))
    return TessarkError::dns_error(std::move(host), std::move(text));
  if (contains_any(lower, {"tls", "certificate", "handshake"})) return TessarkError::tls_error(std::move(text));
  if (connect) return TessarkError::connection_error(std::move(host), std::move(text));
  return TessarkError::transport_error(std::move(text));
}

}  // namespace

TessarkError classify_error(ChainError err, uint64_t connect_timeout_ms, uint64_t response_timeout_ms) {
  if (auto* t = err.transport()) return classify_transport(std::move(*t), connect_timeout_ms, response_timeout_ms);
  RetryError& retry = *err.retry();
  if (retry.kind() == RetryError::Kind::Error)
    return classify_error(std::move(retry.err()), connect_timeout_ms, response_timeout_ms);
  uint32_t retries = retry.retries();
  uint32_t attempts = retries == std::numeric_limits<uint32_t>::max() ? retries : retries + 1;
  return TessarkError::retry_exhausted(attempts,
                                       classify_error(std::move(retry.err()), connect_timeout_ms, response_timeout_ms));
}

}  // namespace tessark
