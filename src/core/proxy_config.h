#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_reader.h"

namespace tessark {

enum class ProxyMode : uint8_t { manual, direct, system };

std::string_view to_string(ProxyMode mode);
template <>
struct EnumNames<ProxyMode> {
  static constexpr std::string_view names[] = {"manual", "direct", "system"};
};

// A user name and password: the proxy's credentials, and the client's basic authentication. Both required;
// empty texts are kept. Error texts never show the values read for it.
struct ProxyAuth {
  std::string username;
  std::string password;

  bool operator==(const ProxyAuth&) const = default;

  static ConfigResult<ProxyAuth> from_json(ConfigReader& reader);
  static std::expected<ProxyAuth, std::string> from_json(std::string_view text);
};

// The `proxy` section. The texts are not checked here (a `url` with mode `direct` is accepted).
struct ProxyConfig {
  ProxyMode mode = ProxyMode::manual;
  std::optional<std::string> url;
  std::optional<ProxyAuth> auth;
  std::vector<std::string> no_proxy;

  bool operator==(const ProxyConfig&) const = default;

  static ConfigResult<ProxyConfig> from_json(ConfigReader& reader);
  static std::expected<ProxyConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
