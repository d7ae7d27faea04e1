#include "platform/system_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessark {

namespace {

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The C library tolerates a comment glued to a value ("nameserver 1.2.3.4#main").
std::string_view strip_comment(std::string_view line) {
  size_t cut = line.find_first_of("#;");
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

bool parse_ip(std::string_view text, asio::ip::address& out) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &v4, 4);
    out = asio::ip::address_v4(b);
    return true;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &v6, 16);
    out = asio::ip::address_v6(b);
    return true;
  }
  return false;
}

}  // namespace

std::expected<SystemDnsConfig, std::string> parse_resolv_conf(std::string_view text, std::string_view origin) {
  SystemDnsConfig config;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto words = split_words(strip_comment(text.substr(pos, end - pos)));
    pos = end + 1;
    if (words.size() < 2) continue;
    if (words[0] == "nameserver") {
      asio::ip::address ip;
      // A scoped address ("fe80::1%eth0") cannot be handed to the stub resolver; skip it.
      if (parse_ip(words[1], ip)) config.nameservers.emplace_back(ip, 53);
    } else if (words[0] == "domain") {
      config.domain = std::string(words[1]);
      config.search.clear();
    } else if (words[0] == "search") {
      config.search.clear();
      config.domain.clear();
      for (size_t i = 1; i < words.size(); ++i) config.search.emplace_back(words[i]);
    }
  }
  if (config.nameservers.empty()) return std::unexpected("no nameserver in " + std::string(origin));
  return config;
}

std::expected<SystemDnsConfig, std::string> read_system_dns_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return parse_resolv_conf(text.str(), path.string());
}

SystemDnsReader default_system_dns_reader() {
  return [] { return read_system_dns_config(); };
}

}  // namespace tessark
