#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace tessark {

// The system hosts file, read once. Names compare without regard to ASCII case, as the C library does.
class HostsTable {
 public:
  HostsTable() = default;
  // A file that cannot be read gives an empty table.
  static HostsTable load(const std::filesystem::path& path);
  static HostsTable parse(std::string_view text);

  // The IPv4 addresses listed for the name in file order, or its IPv6 ones when it has no IPv4 one.
  std::vector<asio::ip::address> lookup(std::string_view name) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Addresses {
    std::vector<asio::ip::address> v4;
    std::vector<asio::ip::address> v6;
  };
  std::unordered_map<std::string, Addresses> entries_;  // keys in lower case
};

}  // namespace tessark
