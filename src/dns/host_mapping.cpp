#include "dns/host_mapping.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tessark {

std::string host_key(std::string_view host) {
  std::string key(host);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

Result<HostMapping> parse_host_mapping(const std::map<std::string, std::string>& mapping) {
  HostMapping table;
  for (const auto& [host, text] : mapping) {
    in_addr v4{};
    in6_addr v6{};
    const bool has_nul = text.find('\0') != std::string::npos;
    asio::ip::address address;
    if (!has_nul && ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &v4, 4);
      address = asio::ip::address_v4(b);
    } else if (!has_nul && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &v6, 16);
      address = asio::ip::address_v6(b);
    } else {
      return fail(TessarkError::invalid_config("dns.host_mapping: invalid IP '" + text + "' for host '" + host + "'"));
    }
    auto [it, added] = table.emplace(host_key(host), AddressList{address});
    if (!added && it->second.front() != address) {
      return fail(TessarkError::invalid_config("dns.host_mapping: host '" + host +
                                               "' is mapped twice, to different addresses (host names ignore case)"));
    }
  }
  return table;
}

}  // namespace tessark
