#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string_view>

#include "core/tessark_error.h"
#include "core/tls_config.h"
#include "http/transport/pinning_verifier.h"

namespace tessark {

// Releases what OpenSSL hands out, whichever of these types it is; a stack of certificates goes
// with the certificates in it.
struct OpenSslFree {
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(STACK_OF(X509) * p) const;
  void operator()(BIO* p) const;
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// The TLS side of one client, prepared once from its TlsConfig: trust store, client identity,
// protocol-version bounds and, when pins are configured, the PinningVerifier. Every easy handle of
// the client refers to it; nothing is read or parsed per transfer. Immutable and shared by all
// threads that drive handshakes.
class TlsSettings : public std::enable_shared_from_this<TlsSettings> {
 public:
  // Reads the files the configuration names and parses every certificate and key. Fails with
  // InvalidConfig (tls_sni_override), TlsError (unusable files, PEM, archive or pins) or
  // Internal (what the HTTP library would refuse when the client is built).
  static Result<std::shared_ptr<const TlsSettings>> from_config(const TlsConfig& config);

  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;
  ~TlsSettings() = default;

  // Sets the certificate checks of one easy handle and the SSL_CTX hook that installs the prepared
  // store, identity, bounds and verifier in each new TLS context. These settings must outlive the
  // handle; open connections keep their own reference.
  CURLcode apply(CURL* easy) const;

  // The pin-mismatch text when the transfer's handshake was refused on its pins.
  std::optional<std::string_view> handshake_failure_text(CURL* easy) const;

  bool pinned() const { return verifier_ != nullptr; }
  bool verifies_peer() const { return verify_peer_; }
  const PinningVerifier* verifier() const { return verifier_.get(); }
  int min_protocol_version() const { return min_version_; }  // TLS1_2_VERSION or TLS1_3_VERSION
  int max_protocol_version() const { return max_version_; }
  bool has_client_identity() const { return identity_cert_ != nullptr; }

 private:
  TlsSettings() = default;
  friend class TlsSettingsBuilder;

  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* settings);
  CURLcode configure(SSL_CTX* ctx) const;

  bool verify_peer_ = true;
  OpenSslPtr<X509_STORE> store_;  // null when certificates are not checked
  std::shared_ptr<const PinningVerifier> verifier_;
  OpenSslPtr<X509> identity_cert_;
  OpenSslPtr<EVP_PKEY> identity_key_;
  OpenSslPtr<STACK_OF(X509)> identity_chain_;
  int min_version_ = TLS1_2_VERSION;
  int max_version_ = TLS1_3_VERSION;
};

}  // namespace tessark
