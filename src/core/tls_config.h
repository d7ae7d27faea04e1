#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_reader.h"

namespace tessark {

enum class TlsVersion : uint8_t { Tls1_0, Tls1_1, Tls1_2, Tls1_3 };

std::string_view to_string(TlsVersion version);
template <>
struct EnumNames<TlsVersion> {
  static constexpr std::string_view names[] = {"Tls1_0", "Tls1_1", "Tls1_2", "Tls1_3"};
};

// The `tls` section of the client configuration.
struct TlsConfig {
  bool reject_unauthorized = true;
  std::optional<std::string> ca_cert_pem;
  std::optional<std::string> ca_cert_path;
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_cert_path;
  std::optional<std::string> client_key_pem;
  std::optional<std::string> client_key_path;
  std::optional<std::vector<uint8_t>> client_identity_pfx;
  std::optional<std::string> client_identity_password;
  // Not supported by the transport: a client configured with it is refused.
  std::optional<std::string> tls_sni_override;
  std::optional<TlsVersion> min_tls_version;
  std::optional<TlsVersion> max_tls_version;
  // Base64 SHA-256 digests; an empty list is distinct from an absent one.
  std::optional<std::vector<std::string>> pin_sha256;

  bool operator==(const TlsConfig&) const = default;

  // Reads the value at the reader's position (null is not a TlsConfig).
  static ConfigResult<TlsConfig> from_json(ConfigReader& reader);
  // Reads a whole document holding one TlsConfig.
  static std::expected<TlsConfig, std::string> from_json(std::string_view text);
};

}  // namespace tessark
