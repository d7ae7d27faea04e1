#include "core/tls_config.h"

#include <array>

namespace tessark {

namespace {

constexpr std::array<std::string_view, 4> kTlsVersionNames = {"Tls1_0", "Tls1_1", "Tls1_2", "Tls1_3"};

constexpr FieldSpec kTlsFields[] = {
    {"reject_unauthorized", "rejectUnauthorized", FieldPresence::Defaulted},
    {"ca_cert_pem", "caCertPem", FieldPresence::Optional},
    {"ca_cert_path", "caCertPath", FieldPresence::Optional},
    {"client_cert_pem", "clientCertPem", FieldPresence::Optional},
    {"client_cert_path", "clientCertPath", FieldPresence::Optional},
    {"client_key_pem", "clientKeyPem", FieldPresence::Optional},
    {"client_key_path", "clientKeyPath", FieldPresence::Optional},
    {"client_identity_pfx", "clientIdentityPfx", FieldPresence::Optional},
    {"client_identity_password", "clientIdentityPassword", FieldPresence::Optional},
    {"tls_sni_override", "tlsSniOverride", FieldPresence::Optional},
    {"min_tls_version", "minTlsVersion", FieldPresence::Optional},
    {"max_tls_version", "maxTlsVersion", FieldPresence::Optional},
    {"pin_sha256", "pinSha256", FieldPresence::Optional},
};
constexpr RecordShape kTlsShape{"TlsConfig", kTlsFields};

}  // namespace

std::string_view to_string(TlsVersion version) { return kTlsVersionNames[static_cast<size_t>(version)]; }

ConfigResult<TlsVersion> tls_version_from_json(ConfigReader& reader) {
  auto index = reader.read_enum(kTlsVersionNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<TlsVersion>(*index);
}

ConfigResult<TlsConfig> TlsConfig::from_json(ConfigReader& r) {
  TlsConfig c;
  auto text = [&](std::optional<std::string>& field) {
    return assign_to(field, r.read_optional([&] { return r.read_string(); }));
  };
  auto version = [&](std::optional<TlsVersion>& field) {
    return assign_to(field, r.read_optional([&] { return tls_version_from_json(r); }));
  };
  auto st = r.read_record(kTlsShape, [&](size_t i) -> ConfigStatus {
    switch (i) {
      case 0: return assign_to(c.reject_unauthorized, r.read_bool());
      case 1: return text(c.ca_cert_pem);
      case 2: return text(c.ca_cert_path);
      case 3: return text(c.client_cert_pem);
      case 4: return text(c.client_cert_path);
      case 5: {
        auto secret = r.secret_scope();
        return text(c.client_key_pem);
      }
      case 6: {
        auto secret = r.secret_scope();
        return text(c.client_key_path);
      }
      case 7: {
        auto secret = r.secret_scope();
        return assign_to(c.client_identity_pfx, r.read_optional([&] { return r.read_bytes(); }));
      }
      case 8: {
        auto secret = r.secret_scope();
        return text(c.client_identity_password);
      }
      case 9: return text(c.tls_sni_override);
      case 10: return version(c.min_tls_version);
      case 11: return version(c.max_tls_version);
      default: return assign_to(c.pin_sha256, r.read_optional([&] { return r.read_string_list(); }));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return c;
}

std::expected<TlsConfig, std::string> TlsConfig::from_json(std::string_view text) {
  return read_config_document<TlsConfig>(text, &TlsConfig::from_json);
}

}  // namespace tessark
