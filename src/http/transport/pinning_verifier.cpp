/*
 * Turns configured pin texts into digests and uses them to accept or refuse a server certificate
 * during a TLS handshake. The array from decode_pins goes into the constructor; verify_server_cert
 * then lets OpenSSL build and check the chain, and only on success compares the end-entity digest
 * through matches.
 */
#include "http/transport/pinning_verifier.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tessark {

Result<std::vector<CertificatePin>> decode_pins(const std::vector<std::string>& texts) {
  std::vector<CertificatePin> pins;
  pins.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string_view trimmed = text::trim(text, text::kAsciiSpace);
    std::optional<std::string> bytes = base64::decode(trimmed);
    // The size test refuses valid base64 of the wrong length, such as a 20-byte digest, and
    // guarantees that the copy below fills the array exactly.
    if (!bytes || bytes->size() != std::tuple_size_v<CertificatePin>) {
      return fail(TessarkError::tls_error("invalid pin_sha256 entry " + json::quote(trimmed) +
                                          ": expected the standard base64 of a 32-byte SHA-256 digest"));
    }
    CertificatePin& pin = pins.emplace_back();
    std::copy(bytes->begin(), bytes->end(), pin.begin());
  }
  return pins;
}

PinningVerifier::PinningVerifier(X509_STORE* anchors, std::vector<CertificatePin> pins)
    : anchors_(anchors), pins_(std::move(pins)) {
  // Keeps the store alive after the caller frees its own reference; the destructor drops this one.
  X509_STORE_up_ref(anchors_);
}

PinningVerifier::~PinningVerifier() { X509_STORE_free(anchors_); }

bool PinningVerifier::matches(X509* end_entity) const {
  if (pins_.empty()) return true;
  CertificatePin digest{};
  unsigned int length = 0;
  // A digest that cannot be computed counts as a mismatch, so the connection is refused.
  if (X509_digest(end_entity, EVP_sha256(), digest.data(), &length) != 1 || length != digest.size()) return false;
  return std::find(pins_.begin(), pins_.end(), digest) != pins_.end();
}

int PinningVerifier::verify_server_cert(X509_STORE_CTX* ctx) const {
  // A pinned certificate that does not chain to an anchor still fails.
  if (X509_verify_cert(ctx) != 1) return 0;
  X509* end_entity = X509_STORE_CTX_get0_cert(ctx);
  if (end_entity != nullptr && matches(end_entity)) return 1;
  // The chain check has passed by now, so without this the context would report no error for a
  // refused handshake.
  X509_STORE_CTX_set_error(ctx, static_cast<int>(kPinMismatchVerifyResult));
  return 0;
}

std::string PinningVerifier::debug() const {
  std::string out = "PinningVerifier { inner: X509ChainVerifier { anchors: ";
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(anchors_);
  int certificates = 0;
  for (int i = 0; objects != nullptr && i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold CRLs as well, which are not counted.
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certificates;
  }
  out += std::to_string(certificates);
  out += " }, pins: [";
  for (size_t i = 0; i < pins_.size(); ++i) {
    out += i == 0 ? "[" : ", [";
    for (size_t j = 0; j < pins_[i].size(); ++j) {
      if (j > 0) out += ", ";
      out += std::to_string(pins_[i][j]);
    }
    out += "]";
  }
  out += "] }";
  return out;
}

}  // namespace tessark
