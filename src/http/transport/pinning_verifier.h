#pragma once

#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/tessark_error.h"

namespace tessark {

// A SHA-256 digest of a server's whole end-entity certificate (DER).
using CertificatePin = std::array<uint8_t, 32>;

// Trims white space at both ends and decodes standard base64. A text that is not exactly the
// base64 of 32 bytes fails with TlsError naming it: dropping it would leave the server unpinned.
Result<std::vector<CertificatePin>> decode_pins(const std::vector<std::string>& texts);

// The server-certificate check of pinned mode: the standard chain check over its own anchors,
// then the digest of the end-entity certificate against the pins. Immutable; handshakes on any
// number of threads may use it at once.
class PinningVerifier {
 public:
  static constexpr std::string_view kPinMismatch =
      "certificate pin mismatch: none of the configured SHA-256 pins match the server certificate";
  // What a handshake refused on its pins reports as the verify result.
  static constexpr long kPinMismatchVerifyResult = X509_V_ERR_APPLICATION_VERIFICATION;

  // Takes its own reference on `anchors`.
  PinningVerifier(X509_STORE* anchors, std::vector<CertificatePin> pins);
  ~PinningVerifier();
  PinningVerifier(const PinningVerifier&) = delete;
  PinningVerifier& operator=(const PinningVerifier&) = delete;

  // The trust anchors the chain check runs over; TLS contexts of pinned mode use this store.
  X509_STORE* anchors() const { return anchors_; }
  const std::vector<CertificatePin>& pins() const { return pins_; }

  // For OpenSSL's certificate-verify hook: `ctx` holds the server's chain. A chain failure keeps
  // OpenSSL's own error; a pin mismatch sets kPinMismatchVerifyResult. Returns 1 to accept.
  int verify_server_cert(X509_STORE_CTX* ctx) const;
  // Whether the certificate's digest is pinned (always true without pins).
  bool matches(X509* end_entity) const;

  std::string debug() const;

 private:
  X509_STORE* anchors_;
  std::vector<CertificatePin> pins_;
};

}  // namespace tessark
