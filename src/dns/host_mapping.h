#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "core/tessark_error.h"
#include "dns/upstream.h"

namespace tessark {

// Host text (byte for byte) to its one fixed address.
using HostMapping = std::unordered_map<std::string, AddressList>;

// Each value must be a whole IPv4 (dotted decimal) or IPv6 address text: no port, brackets,
// scope or spaces. InvalidConfig naming the value and its host otherwise.
Result<HostMapping> parse_host_mapping(const std::map<std::string, std::string>& mapping);

}  // namespace tessark
