#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/tessark_error.h"
#include "http/transport/transport_error.h"

namespace tessark {

class RetryError;

// A failed send: the transport's error, or the retry layer's (the one middleware there is).
class ChainError {
 public:
  ChainError(TransportError e) : v_(std::move(e)) {}
  ChainError(std::unique_ptr<RetryError> e) : v_(std::move(e)) {}

  TransportError* transport() { return std::get_if<TransportError>(&v_); }
  const TransportError* transport() const { return std::get_if<TransportError>(&v_); }
  RetryError* retry() {
    auto* p = std::get_if<std::unique_ptr<RetryError>>(&v_);
    return p ? p->get() : nullptr;
  }
  const RetryError* retry() const { return const_cast<ChainError*>(this)->retry(); }

  std::string display() const;
  std::string debug() const;
  std::vector<std::string> chain() const;

 private:
  std::variant<TransportError, std::unique_ptr<RetryError>> v_;
};

// How the retry layer gives up after a failed last attempt.
class RetryError final {
 public:
  enum class Kind : uint8_t { WithRetries, Error };

  static std::unique_ptr<RetryError> with_retries(uint32_t retries, ChainError err) {
    return std::unique_ptr<RetryError>(new RetryError(Kind::WithRetries, retries, std::move(err)));
  }
  static std::unique_ptr<RetryError> error(ChainError err) {
    return std::unique_ptr<RetryError>(new RetryError(Kind::Error, 0, std::move(err)));
  }

  Kind kind() const { return kind_; }
  uint32_t retries() const { return retries_; }
  const ChainError& err() const { return err_; }
  ChainError& err() { return err_; }

  // WithRetries: "Request failed after {} retries", no cause. Error: exactly the inner error.
  std::string display() const;
  std::string debug() const;
  // The display text of this error and of each cause in turn.
  std::vector<std::string> chain() const;

 private:
  RetryError(Kind kind, uint32_t retries, ChainError err) : kind_(kind), retries_(retries), err_(std::move(err)) {}
  Kind kind_;
  uint32_t retries_;
  ChainError err_;
};

// The one TessarkError for a failed send. The two time-outs are only copied into the time-out kinds.
TessarkError classify_error(ChainError err, uint64_t connect_timeout_ms, uint64_t response_timeout_ms);

inline std::string error_chain_text(const ChainError& e) { return error_chain_text(e.chain()); }

}  // namespace tessark
