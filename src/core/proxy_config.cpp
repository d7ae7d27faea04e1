/*
 * Binds the members of ProxyConfig and ProxyAuth to their JSON names in constant tables and reads
 * both records through them. The reader overload of from_json hands its table to read_record; the
 * text overload passes that reader overload on to read_config_document. A section inside a larger
 * document and a document of its own therefore share one table.
 */
#include "core/proxy_config.h"

namespace tessark {

namespace {

constexpr Field<ProxyConfig> kProxyFields[] = {
    field<&ProxyConfig::mode>("mode"),
    field<&ProxyConfig::url>("url"),
    field<&ProxyConfig::auth>("auth"),
    field<&ProxyConfig::no_proxy>("no_proxy", "noProxy"),
};
// A proxy URL may carry credentials, so nothing read for this section is echoed in errors.
constexpr RecordSpec<ProxyConfig> kProxyRecord{"ProxyConfig", kProxyFields, true};

// Both entries carry kRequired, while none in kProxyFields does.
constexpr Field<ProxyAuth> kAuthFields[] = {
    field<&ProxyAuth::username>("username", "", kRequired),
    field<&ProxyAuth::password>("password", "", kRequired),
};
constexpr RecordSpec<ProxyAuth> kAuthRecord{"ProxyAuth", kAuthFields, true};

}  // namespace

std::string_view to_string(ProxyMode mode) { return enum_name(mode); }

ConfigResult<ProxyAuth> ProxyAuth::from_json(ConfigReader& r) { return r.read_record(kAuthRecord); }

std::expected<ProxyAuth, std::string> ProxyAuth::from_json(std::string_view text) {
  return read_config_document<ProxyAuth>(text, &ProxyAuth::from_json);
}

ConfigResult<ProxyConfig> ProxyConfig::from_json(ConfigReader& r) { return r.read_record(kProxyRecord); }

std::expected<ProxyConfig, std::string> ProxyConfig::from_json(std::string_view text) {
  return read_config_document<ProxyConfig>(text, &ProxyConfig::from_json);
}

}  // namespace tessark
