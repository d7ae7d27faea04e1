#include "platform/system_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tessark {

namespace {

// A set lower-case name hides the upper-case one even when empty, so `http_proxy=` switches a proxy off.
const char* lookup_either_case(const EnvironmentLookup& lookup, const char* lower, const char* upper) {
  const char* value = lookup(lower);
  if (value == nullptr) value = lookup(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_unique(std::vector<std::string>& list, std::string_view entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.emplace_back(entry);
}

}  // namespace

Result<std::optional<SystemProxyTable>> read_environment_proxy(const EnvironmentLookup& lookup) {
  SystemProxyTable table;
  struct Variable {
    const char* lower;
    const char* upper;
    const char* scheme;
  };
  for (const Variable& v : {Variable{"https_proxy", "HTTPS_PROXY", "https"},
                            Variable{"http_proxy", "HTTP_PROXY", "http"}, Variable{"all_proxy", "ALL_PROXY", "*"}}) {
    if (const char* value = lookup_either_case(lookup, v.lower, v.upper)) table.proxies.emplace(v.scheme, value);
  }
  if (table.proxies.empty()) return std::nullopt;

  if (const char* no_proxy = lookup_either_case(lookup, "no_proxy", "NO_PROXY")) {
    std::string_view rest(no_proxy);
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && is_separator(rest[start])) ++start;
      size_t end = start;
      while (end < rest.size() && !is_separator(rest[end])) ++end;
      if (end > start) append_unique(table.bypass, rest.substr(start, end - start));
      rest.remove_prefix(end);
    }
  }
  return table;
}

Result<std::optional<SystemProxyTable>> EnvironmentProxyProvider::read() {
  return read_environment_proxy([](const char* name) -> const char* { return std::getenv(name); });
}

std::shared_ptr<SystemProxyProvider> default_system_proxy_provider() {
  return std::make_shared<EnvironmentProxyProvider>();
}

SystemProxyChoice choose_system_proxy(const Result<std::optional<SystemProxyTable>>& answer,
                                      const std::vector<std::string>& configured_no_proxy) {
  const std::string* address = nullptr;
  if (answer.has_value() && answer->has_value()) {
    const auto& proxies = (*answer)->proxies;
    for (const char* scheme : {"https", "http", "*"}) {
      if (auto it = proxies.find(scheme); it != proxies.end()) {
        address = &it->second;
        break;
      }
    }
  }
  if (address == nullptr) return SystemProxyChoice{std::nullopt, configured_no_proxy};

  SystemProxyChoice choice;
  choice.url = address->find("://") == std::string::npos ? "http://" + *address : *address;
  choice.no_proxy = (*answer)->bypass;
  for (const std::string& entry : configured_no_proxy) append_unique(choice.no_proxy, entry);
  return choice;
}

}  // namespace tessark
