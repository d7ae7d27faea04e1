#include "core/proxy_config.h"

#include <array>

namespace tessark {

namespace {

constexpr std::array<std::string_view, 3> kProxyModeNames = {"manual", "direct", "system"};

constexpr FieldSpec kProxyFields[] = {
    {"mode", "", FieldPresence::Defaulted},
    {"url", "", FieldPresence::Optional},
    {"auth", "", FieldPresence::Optional},
    {"no_proxy", "noProxy", FieldPresence::Defaulted},
};
constexpr RecordShape kProxyShape{"ProxyConfig", kProxyFields};

constexpr FieldSpec kAuthFields[] = {
    {"username", "", FieldPresence::Required},
    {"password", "", FieldPresence::Required},
};
constexpr RecordShape kAuthShape{"ProxyAuth", kAuthFields};

}  // namespace

std::string_view to_string(ProxyMode mode) { return kProxyModeNames[static_cast<size_t>(mode)]; }

ConfigResult<ProxyMode> proxy_mode_from_json(ConfigReader& reader) {
  auto index = reader.read_enum(kProxyModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<ProxyMode>(*index);
}

ConfigResult<ProxyAuth> ProxyAuth::from_json(ConfigReader& r) {
  auto secret = r.secret_scope();
  ProxyAuth c;
  auto st = r.read_record(kAuthShape, [&](size_t i) -> ConfigStatus {
    return assign_to(i == 0 ? c.username : c.password, r.read_string());
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<ProxyAuth, std::string> ProxyAuth::from_json(std::string_view text) {
  return read_config_document<ProxyAuth>(text, &ProxyAuth::from_json);
}

// A proxy URL may carry credentials, so nothing read for this section is echoed in errors.
ConfigResult<ProxyConfig> ProxyConfig::from_json(ConfigReader& r) {
  auto secret = r.secret_scope();
  ProxyConfig c;
  auto st = r.read_record(kProxyShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.mode, proxy_mode_from_json(r));
      case 1: return assign_to(c.url, r.read_optional([&] { return r.read_string(); }));
      case 2: return assign_to(c.auth, r.read_optional([&] { return ProxyAuth::from_json(r); }));
      default: return assign_to(c.no_proxy, r.read_string_list());
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<ProxyConfig, std::string> ProxyConfig::from_json(std::string_view text) {
  return read_config_document<ProxyConfig>(text, &ProxyConfig::from_json);
}

}  // namespace tessark
