/*
 * Reads TlsConfig from JSON through one constant table that lists each member with its snake_case
 * and camelCase names. The reader overload of from_json passes the table to read_record, and the
 * text overload gets there through read_config_document. How the settings fit together, such as a
 * PEM text beside a path or a minimum beside a maximum version, is not expressed in the table.
 */
#include "core/tls_config.h"

namespace tessark {

namespace {

// Secrecy is marked field by field here, not for the whole record as in ProxyConfig, so a new
// member with key or password material needs its own kSecret.
constexpr Field<TlsConfig> kTlsFields[] = {
    field<&TlsConfig::reject_unauthorized>("reject_unauthorized", "rejectUnauthorized"),
    field<&TlsConfig::ca_cert_pem>("ca_cert_pem", "caCertPem"),
    field<&TlsConfig::ca_cert_path>("ca_cert_path", "caCertPath"),
    field<&TlsConfig::client_cert_pem>("client_cert_pem", "clientCertPem"),
    field<&TlsConfig::client_cert_path>("client_cert_path", "clientCertPath"),
    field<&TlsConfig::client_key_pem>("client_key_pem", "clientKeyPem", kSecret),
    field<&TlsConfig::client_key_path>("client_key_path", "clientKeyPath", kSecret),
    field<&TlsConfig::client_identity_pfx>("client_identity_pfx", "clientIdentityPfx", kSecret),
    field<&TlsConfig::client_identity_password>("client_identity_password", "clientIdentityPassword", kSecret),
    field<&TlsConfig::tls_sni_override>("tls_sni_override", "tlsSniOverride"),
    field<&TlsConfig::min_tls_version>("min_tls_version", "minTlsVersion"),
    field<&TlsConfig::max_tls_version>("max_tls_version", "maxTlsVersion"),
    field<&TlsConfig::pin_sha256>("pin_sha256", "pinSha256"),
};
constexpr RecordSpec<TlsConfig> kTlsRecord{"TlsConfig", kTlsFields};

}  // namespace

std::string_view to_string(TlsVersion version) { return enum_name(version); }

ConfigResult<TlsConfig> TlsConfig::from_json(ConfigReader& r) { return r.read_record(kTlsRecord); }

std::expected<TlsConfig, std::string> TlsConfig::from_json(std::string_view text) {
  return read_config_document<TlsConfig>(text, &TlsConfig::from_json);
}

}  // namespace tessark
