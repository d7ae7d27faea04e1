#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/tessark_error.h"
#include "dns/upstream.h"

namespace tessark {

// Host name in ASCII lower case (host names ignore letter case) to its one fixed address.
using HostMapping = std::unordered_map<std::string, AddressList>;

// The key under which a host is looked up in the table and the caches.
std::string host_key(std::string_view host);

// Each value must be a whole IPv4 (dotted decimal) or IPv6 address text: no port, brackets,
// scope or spaces. InvalidConfig naming the value and its host otherwise, and when two spellings
// of one host name map to different addresses.
Result<HostMapping> parse_host_mapping(const std::map<std::string, std::string>& mapping);

}  // namespace tessark
