#include "dns/hosts_table.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace tessark {

namespace {

void add_unique(std::vector<asio::ip::address>& list, const asio::ip::address& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

HostsTable HostsTable::load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse(text.str());
}

HostsTable HostsTable::parse(std::string_view text) {
  HostsTable table;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string ip_text;
    if (!(words >> ip_text)) continue;
    // Scoped IPv6 entries cannot be dialled without their interface; leave them out. The text is
    // tested, not the parsed scope: an interface this host lacks parses as scope 0.
    if (ip_text.find('%') != std::string::npos) continue;
    asio::error_code ec;
    auto ip = asio::ip::make_address(ip_text, ec);
    if (ec) continue;
    for (std::string name; words >> name;) {
      auto& entry = table.entries_[text::ascii_lower(name)];
      add_unique(ip.is_v4() ? entry.v4 : entry.v6, ip);
    }
  }
  return table;
}

std::vector<asio::ip::address> HostsTable::lookup(std::string_view name) const {
  if (entries_.empty()) return {};
  auto it = entries_.find(text::ascii_lower(name));
  if (it == entries_.end()) return {};
  return it->second.v4.empty() ? it->second.v6 : it->second.v4;
}

}  // namespace tessark
