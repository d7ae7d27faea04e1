#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"

namespace tessark {

// The transport's name-lookup hook. Without one, names are resolved by the operating system.
class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // Addresses for a host (port 0: the transport puts in the URL's port), or a DnsError.
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host) = 0;
  // The addresses when they are known without waiting (what resolve would give at once), else
  // nothing: the caller then needs no time limit around the lookup.
  virtual std::optional<std::vector<asio::ip::address>> known(const std::string& host) {
    (void)host;
    return std::nullopt;
  }
  // Called first by HttpClient::network_changed.
  virtual void reset() = 0;
};

}  // namespace tessark
