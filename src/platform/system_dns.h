#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tessark {

// The operating system's DNS parameters: where to send queries and which suffixes to try.
struct SystemDnsConfig {
  std::vector<asio::ip::udp::endpoint> nameservers;
  std::vector<std::string> search;  // search domains, in order
  std::string domain;               // the local domain; used as the only search domain when `search` is empty
};

// Reads the current system configuration anew on each call, or says why it cannot. May block.
using SystemDnsReader = std::function<std::expected<SystemDnsConfig, std::string>()>;

// resolv.conf syntax: "nameserver", "search" and "domain" lines ("#" and ";" start comments; the
// later of "search" and "domain" wins, as in the C library). Name servers that are not IP
// addresses are skipped; each one gets port 53. No usable name server is an error.
std::expected<SystemDnsConfig, std::string> parse_resolv_conf(std::string_view text, std::string_view origin);

// Reads and parses the file (on Linux, /etc/resolv.conf).
std::expected<SystemDnsConfig, std::string> read_system_dns_config(
    const std::filesystem::path& path = "/etc/resolv.conf");

// The reader of this platform.
SystemDnsReader default_system_dns_reader();

}  // namespace tessark
