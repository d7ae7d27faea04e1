/*
 * Turns a TlsConfig into one immutable TlsSettings and installs it on the TLS context of each
 * connection curl opens. TlsSettingsBuilder reads CA certificates, pins, client identity and
 * version bounds up front, so bad input fails the client's build and not a later request. apply
 * then registers a hook on an easy handle, and curl calls it with the new SSL_CTX, where configure
 * puts the prepared objects. All connections share the one store, identity and verifier, and each
 * context holds a shared_ptr to the settings. OpenSSL's error queue is per thread, so the code
 * clears it before calls whose errors it reads.
 */
#include "http/transport/tls_settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "core/utf8.h"
#include "http/transport/transfer_state.h"
#include "http/transport/transport_error.h"
#include "platform/trust_roots.h"

namespace tessark {

void OpenSslFree::operator()(X509* p) const { X509_free(p); }
void OpenSslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSslFree::operator()(X509_STORE* p) const { X509_STORE_free(p); }
// Frees the certificates as well as the stack, so a stack held this way must own a reference to
// each element. A stack of borrowed pointers would end in a double free.
void OpenSslFree::operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
void OpenSslFree::operator()(BIO* p) const { BIO_free(p); }

namespace {

using X509Ptr = OpenSslPtr<X509>;
using KeyPtr = OpenSslPtr<EVP_PKEY>;
using StorePtr = OpenSslPtr<X509_STORE>;
using BioPtr = OpenSslPtr<BIO>;

// Key material must not linger in freed memory.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  // Without copies there is no second buffer for the destructor to miss; declaring these also
  // leaves the type without a move.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Keeps an encrypted key from prompting on a terminal.
int no_password(char*, int, int, void*) { return 0; }

// The reasons in OpenSSL's error queue, outermost first; `fallback` when it is empty.
std::string openssl_reason(std::string_view fallback) {
  std::vector<std::string> reasons;
  // ERR_get_error removes the oldest entry, which is the innermost cause, so the reasons are
  // collected in that order and joined backwards. A queue of "wrong tag", "nested asn1 error",
  // "wrong tag" keeps two texts and reads "nested asn1 error: wrong tag".
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? reason : "error code " + std::to_string(ERR_GET_REASON(code));
    if (std::find(reasons.begin(), reasons.end(), text) == reasons.end()) reasons.push_back(std::move(text));
  }
  if (reasons.empty()) return std::string(fallback);
  std::string out;
  for (auto it = reasons.rbegin(); it != reasons.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

// The BIO reads the caller's bytes in place and copies nothing, so the text must outlive it.
// Reading moves the BIO forward; a second pass over the same text needs a new one.
BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text in order; the error is OpenSSL's reason for an unreadable section.
std::expected<std::vector<X509Ptr>, std::string> read_pem_certificates(std::string_view pem) {
  ERR_clear_error();
  std::vector<X509Ptr> certs;
  BioPtr bio = memory_bio(pem);
  if (!bio) return std::unexpected(openssl_reason("out of memory"));
  while (true) {
    // Sections of other kinds, such as a private key, are skipped, which lets one text hold both
    // certificates and key. Null means either the end of the text or a broken section; the last
    // queued error tells which.
    X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, no_password, nullptr);
    if (cert != nullptr) {
      certs.emplace_back(cert);
      continue;
    }
    unsigned long last = ERR_peek_last_error();
    // No further BEGIN line is the normal end, so a text without certificates gives an empty
    // vector and not an error. Callers that need at least one must check. The queue is cleared
    // because this entry is no failure.
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return certs;
    }
    return std::unexpected(openssl_reason("unreadable PEM section"));
  }
}

// Far more than any bundle of certificates or key needs; a path that names a device or a huge file
// must fail the client instead of exhausting memory.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(os_error_message(errno));
  std::string bytes;
  char buffer[16384];
  size_t n = 0;
  bool too_large = false;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Tested before the append, so a file of exactly 4 MiB passes: 256 full buffers of 16384 bytes
    // make 4194304. One byte more arrives in the 257th read and is refused.
    if (bytes.size() + n > kMaxFileBytes) {
      too_large = true;
      break;
    }
    bytes.append(buffer, n);
  }
  // Taken before fclose, which may overwrite errno. When the size limit stopped the loop there is
  // no system error to report.
  int error = !too_large && std::ferror(file) ? errno : 0;
  std::fclose(file);
  // The file may be a private key, so the stack buffer is wiped on success too; the collected
  // bytes are wiped here only when they are not returned.
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (too_large || error != 0) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (too_large) return std::unexpected("the file is larger than the limit of 4 MiB");
    return std::unexpected(os_error_message(error));
  }
  return bytes;
}

// Owns all its parts: the client's own certificate, the matching key and the further certificates
// to send with it, in the order they were given.
struct Identity {
  X509Ptr cert;
  KeyPtr key;
  std::vector<X509Ptr> chain;
};

// Certificates (the client's own first) and one private key, in one PEM text.
std::expected<Identity, std::string> read_pem_identity(std::string_view pem) {
  // The certificates are read first and the key in a second pass, so a text that lacks both is
  // reported as having no certificate.
  auto certs = read_pem_certificates(pem);
  if (!certs) return std::unexpected(certs.error());
  if (certs->empty()) return std::unexpected(std::string("no certificate found"));
  // Every PEM key label ("PRIVATE KEY", "EC PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...) ends so.
  if (pem.find("PRIVATE KEY-----") == std::string_view::npos) {
    return std::unexpected(std::string("no private key found"));
  }
  ERR_clear_error();
  BioPtr bio = memory_bio(pem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    // OpenSSL's reason could quote key material; say only that the key was refused.
    return std::unexpected(std::string("the private key cannot be read (encrypted keys are not supported)"));
  }
  Identity identity;
  identity.cert = std::move(certs->front());
  identity.key = std::move(key);
  for (size_t i = 1; i < certs->size(); ++i) identity.chain.push_back(std::move((*certs)[i]));
  // Compares the public key in the certificate with that of the private key. A mismatched pair is
  // thus refused while the client is built, not when a connection loads it.
  if (X509_check_private_key(identity.cert.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the private key does not match the certificate"));
  }
  return identity;
}

std::expected<Identity, std::string> read_pkcs12_identity(const std::vector<uint8_t>& archive,
                                                          const std::optional<std::string>& password) {
  ERR_clear_error();
  // d2i_PKCS12 advances the pointer it is given, so it gets a copy of its own.
  const unsigned char* cursor = archive.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(archive.size()));
  if (p12 == nullptr) return std::unexpected(openssl_reason("not a PKCS#12 archive"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* extra = nullptr;
  // No password is passed as null, which is distinct from an empty one.
  int ok = PKCS12_parse(p12, password ? password->c_str() : nullptr, &key, &cert, &extra);
  PKCS12_free(p12);
  // The raw results get owners before `ok` is looked at, so each return below frees whatever was
  // parsed.
  Identity identity;
  identity.cert.reset(cert);
  identity.key.reset(key);
  if (extra != nullptr) {
    while (X509* c = sk_X509_shift(extra)) identity.chain.emplace_back(c);
    // The loop has moved every certificate into the chain, so only the empty stack is left to
    // free. sk_X509_pop_free would be wrong for certificates that have new owners.
    sk_X509_free(extra);
  }
  if (ok != 1) return std::unexpected(openssl_reason("the archive cannot be opened"));
  if (!identity.cert || !identity.key) {
    return std::unexpected(std::string("the archive holds no certificate with its private key"));
  }
  if (X509_check_private_key(identity.cert.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("the private key does not match the certificate"));
  }
  return identity;
}

int protocol_version(TlsVersion version) {
  switch (version) {
    case TlsVersion::Tls1_0: return TLS1_VERSION;
    case TlsVersion::Tls1_1: return TLS1_1_VERSION;
    case TlsVersion::Tls1_2: return TLS1_2_VERSION;
    case TlsVersion::Tls1_3: return TLS1_3_VERSION;
  }
  // Reached only by a value outside the enumerators.
  return TLS1_3_VERSION;
}

// Each TLS context holds the settings it was configured from, so the verifier it points at
// lives as long as the connection, even past the client that made it.
void release_settings(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL runs this when a context is freed, also for one that never had settings attached;
  // `ptr` is then null and the delete does nothing.
  delete static_cast<std::shared_ptr<const TlsSettings>*>(ptr);
}

int settings_ex_index() {
  // The index is process-wide and registered once, at first use; the initialisation of a local
  // static is thread-safe. Registering per context would use up a new slot each time.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release_settings);
  return index;
}

int verify_with_pins(X509_STORE_CTX* ctx, void* verifier) {
  return static_cast<const PinningVerifier*>(verifier)->verify_server_cert(ctx);
}

Result<std::optional<Identity>> identity_from_pem_texts(const TlsConfig& config) {
  // Both halves are needed: a certificate without a key, or the reverse, counts as no identity and
  // raises no error.
  if (!config.client_cert_pem || !config.client_key_pem) return std::nullopt;
  // The line break keeps the certificate's END line apart from the key's BEGIN line when the first
  // text does not end in one. The certificate goes first because read_pem_identity takes the first
  // one found as the client's own.
  SecretText joined(*config.client_cert_pem + "\n" + *config.client_key_pem);
  auto parsed = read_pem_identity(joined.text);
  if (!parsed) return fail(TessarkError::tls_error("parse client identity PEM: " + parsed.error()));
  return std::move(*parsed);
}

Result<std::string> read_client_file(const std::string& path, const char* what) {
  auto bytes = read_file(path);
  if (!bytes)
    return fail(TessarkError::tls_error(std::string("read client ") + what + " " + path + ": " + bytes.error()));
  // PEM is plain text, so a file with other bytes is refused here with a clear reason. The bytes
  // may be a key, hence the wipe before they are dropped.
  if (!utf8::is_valid(*bytes)) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail(TessarkError::tls_error(std::string("read client ") + what + " " + path +
                                        ": stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

Result<std::optional<Identity>> identity_from_files(const TlsConfig& config) {
  if (!config.client_cert_path || !config.client_key_path) return std::nullopt;
  auto cert = read_client_file(*config.client_cert_path, "cert");
  if (!cert) return fail(cert.error());
  auto key = read_client_file(*config.client_key_path, "key");
  if (!key) return fail(key.error());
  // Moved into a wiping holder at once, so the returns below, including the one for a failed
  // parse, do not leave this text behind.
  SecretText key_text(std::move(*key));
  SecretText joined(*cert + "\n" + key_text.text);
  auto parsed = read_pem_identity(joined.text);
  if (!parsed) return fail(TessarkError::tls_error("parse client identity from files: " + parsed.error()));
  return std::move(*parsed);
}

Result<std::optional<Identity>> identity_from_archive(const TlsConfig& config) {
  if (!config.client_identity_pfx) return std::nullopt;
  auto parsed = read_pkcs12_identity(*config.client_identity_pfx, config.client_identity_password);
  if (!parsed) return fail(TessarkError::tls_error("open client identity archive: " + parsed.error()));
  return std::move(*parsed);
}

// The client identity, given as PEM texts, as PEM files or as a PKCS#12 archive: the files win over
// the texts (both are read, and either can fail the build); the archive counts only without them.
Result<std::optional<Identity>> configured_identity(const TlsConfig& config) {
  auto from_texts = identity_from_pem_texts(config);
  if (!from_texts) return from_texts;
  auto from_files = identity_from_files(config);
  // Two levels are tested: the Result says whether reading worked, the optional inside it whether
  // an identity was configured. An error or a found identity ends the search; nullopt goes on to
  // the texts.
  if (!from_files || *from_files) return from_files;
  if (*from_texts) return from_texts;
  return identity_from_archive(config);
}

}  // namespace

// Builds one TlsSettings in steps: trust (store, CA certificates, pins), client identity, protocol
// bounds. Without pins a refused CA text is the HTTP library's build failure, which is reported
// only after the later steps have passed.
class TlsSettingsBuilder {
 public:
  static Result<std::shared_ptr<const TlsSettings>> build(const TlsConfig& config);

 private:
  explicit TlsSettingsBuilder(const TlsConfig& config)
      : config_(config), pinned_(config.pin_sha256 && !config.pin_sha256->empty()), settings_(new TlsSettings()) {
    // Pins turn verification on even when reject_unauthorized is false, since the pin check runs
    // as part of it. An empty pin list counts as no pins.
    settings_->verify_peer_ = pinned_ || config.reject_unauthorized;
  }

  Result<void> build_trust();
  Result<void> add_ca_text(X509_STORE* store, std::string_view pem, std::string_view add_failure);
  Result<void> install_identity(Identity identity);
  Result<void> set_protocol_bounds();
  // Refused CA text: a TLS error with pins; otherwise the first one is kept as the build failure.
  Result<void> refuse_ca(TessarkError pinned_error, std::string build_reason);

  // Held by reference, so the config must outlive the builder; the builder lives only inside
  // build.
  const TlsConfig& config_;
  const bool pinned_;
  std::shared_ptr<TlsSettings> settings_;
  // Counts the system roots and each CA certificate accepted. It is only compared with zero, to
  // refuse pins that have nothing to build a chain to.
  size_t anchors_ = 0;
  std::optional<TessarkError> build_failure_;
};

Result<std::shared_ptr<const TlsSettings>> TlsSettings::from_config(const TlsConfig& config) {
  return TlsSettingsBuilder::build(config);
}

Result<std::shared_ptr<const TlsSettings>> TlsSettingsBuilder::build(const TlsConfig& config) {
  if (config.tls_sni_override) {
    return fail(TessarkError::invalid_config(
        "tls.tls_sni_override is not supported on the native transport: libcurl cannot override the server "
        "name sent in the TLS handshake, so omit the field or use the script-side agent path, which "
        "supports it."));
  }
  TlsSettingsBuilder builder(config);
  if (auto trust = builder.build_trust(); !trust) return fail(std::move(trust.error()));
  auto identity = configured_identity(config);
  if (!identity) return fail(std::move(identity.error()));
  if (*identity) {
    if (auto installed = builder.install_identity(std::move(**identity)); !installed)
      return fail(std::move(installed.error()));
  }
  if (auto bounds = builder.set_protocol_bounds(); !bounds) return fail(std::move(bounds.error()));
  // Looked at last, so another error wins: with an unreadable CA text, no pins and a missing
  // client key file, the caller hears of the key file.
  if (builder.build_failure_) return fail(std::move(*builder.build_failure_));
  return std::shared_ptr<const TlsSettings>(std::move(builder.settings_));
}

Result<void> TlsSettingsBuilder::build_trust() {
  StorePtr store;
  // With verification off the store stays null. The CA settings below are still read and parsed,
  // so a malformed text fails the build all the same.
  if (settings_->verify_peer_) {
    store.reset(X509_STORE_new());
    if (!store) return fail(TessarkError::internal("out of memory"));
    // Every certificate given is a trust anchor, also one that is not self-signed (as curl does).
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // System roots join only under reject_unauthorized. With pins and reject_unauthorized false, a
    // chain must end at a certificate given in the config.
    if (config_.reject_unauthorized) anchors_ += trust_roots::add_system_roots(store.get());
  }
  if (config_.ca_cert_pem) {
    if (auto added = add_ca_text(store.get(), *config_.ca_cert_pem, "add CA cert: "); !added) return added;
  }
  if (config_.ca_cert_path) {
    // A file that cannot be read fails at once, with or without pins; only refused contents go
    // through refuse_ca.
    auto bytes = read_file(*config_.ca_cert_path);
    if (!bytes)
      return fail(TessarkError::tls_error("read CA cert file " + *config_.ca_cert_path + ": " + bytes.error()));
    if (auto added = add_ca_text(store.get(), *bytes, "add CA cert from file: "); !added) return added;
  }
  if (pinned_) {
    if (anchors_ == 0 && !config_.reject_unauthorized) {
      return fail(TessarkError::tls_error("build chain verifier: no root trust anchors were provided"));
    }
    auto pins = decode_pins(*config_.pin_sha256);
    if (!pins) return fail(pins.error());
    // The verifier is given the store while it is still owned here. Moving the owner into store_
    // below leaves the X509_STORE at the same address.
    settings_->verifier_ = std::make_shared<const PinningVerifier>(store.get(), std::move(*pins));
  }
  settings_->store_ = std::move(store);
  return {};
}

Result<void> TlsSettingsBuilder::refuse_ca(TessarkError pinned_error, std::string build_reason) {
  if (pinned_) return fail(std::move(pinned_error));
  // Success is returned after noting the reason, so the caller carries on with the next step. A
  // second refused text does not replace the first reason.
  if (!build_failure_) build_failure_ = TessarkError::internal(std::string(kCurlBuildError) + build_reason);
  return {};
}

Result<void> TlsSettingsBuilder::add_ca_text(X509_STORE* store, std::string_view pem, std::string_view add_failure) {
  auto certs = read_pem_certificates(pem);
  if (!certs) {
    return refuse_ca(TessarkError::tls_error("parse PEM cert: " + certs.error()),
                     "invalid CA certificate PEM: " + certs.error());
  }
  if (store == nullptr) return {};
  for (const X509Ptr& cert : *certs) {
    ERR_clear_error();
    // The store takes its own reference, so the parsed certificates may be freed on return. A
    // refusal leaves the earlier ones in the store, which does no harm as the build fails in
    // either mode.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      std::string reason = openssl_reason("the certificate cannot be a trust anchor");
      return refuse_ca(TessarkError::tls_error(std::string(add_failure) + reason), reason);
    }
    ++anchors_;
  }
  return {};
}

Result<void> TlsSettingsBuilder::install_identity(Identity identity) {
  settings_->identity_cert_ = std::move(identity.cert);
  settings_->identity_key_ = std::move(identity.key);
  // Created even when there are no further certificates, since configure passes it to OpenSSL
  // whenever there is an identity.
  settings_->identity_chain_.reset(sk_X509_new_null());
  if (!settings_->identity_chain_) return fail(TessarkError::internal("out of memory"));
  for (X509Ptr& cert : identity.chain) {
    // The push stores the bare pointer without taking a reference. Ownership is given up only
    // after it succeeds; on failure the unique pointer still frees the certificate.
    if (sk_X509_push(settings_->identity_chain_.get(), cert.get()) <= 0)
      return fail(TessarkError::internal("out of memory"));
    cert.release();
  }
  return {};
}

Result<void> TlsSettingsBuilder::set_protocol_bounds() {
  // Only TLS 1.2 and 1.3 are offered; lower bounds below them are raised to TLS 1.2.
  int min_version =
      std::max(config_.min_tls_version ? protocol_version(*config_.min_tls_version) : TLS1_2_VERSION, TLS1_2_VERSION);
  int max_version = config_.max_tls_version ? protocol_version(*config_.max_tls_version) : TLS1_3_VERSION;
  // The upper bound is not raised as the lower one is. A minimum of TLS 1.0 with no maximum gives
  // 1.2 to 1.3; a maximum of 1.1, or a minimum of 1.3 with a maximum of 1.2, leaves nothing and
  // fails.
  if (max_version < TLS1_2_VERSION || min_version > max_version) {
    return fail(TessarkError::internal(std::string(kCurlBuildError) +
                                       "the TLS version bounds leave no supported protocol version "
                                       "(TLS 1.2 or TLS 1.3)"));
  }
  settings_->min_version_ = min_version;
  settings_->max_version_ = max_version;
  return {};
}

// The handle gets a bare pointer to this object, so the caller must keep the settings alive while
// the handle can still open connections.
CURLcode TlsSettings::apply(CURL* easy) const {
  CURLcode rc = CURLE_OK;
  // Keeps the first error and skips the options after it. curl_easy_setopt is variadic and
  // converts nothing, so numbers must be passed as long and null as a typed pointer.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_SSL_VERIFYPEER, verify_peer_ ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, verify_peer_ ? 2L : 0L);
  // The prepared store replaces curl's in the hook; curl need not read its bundle for each connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &TlsSettings::on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, const_cast<TlsSettings*>(this));
  return rc;
}

// curl calls this after its own set-up of the context and before the handshake, so what configure
// sets takes the place of curl's choices. An error code returned here fails the connection.
CURLcode TlsSettings::on_ssl_ctx(CURL* easy, void* ssl_ctx, void* settings) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  CURLcode rc = static_cast<const TlsSettings*>(settings)->configure(ctx);
  // curl makes one context per connection, so the notes taken on it are the connection's.
  if (rc == CURLE_OK) TransferState::on_tls_context(easy, ctx);
  return rc;
}

CURLcode TlsSettings::configure(SSL_CTX* ctx) const {
  auto* self = new std::shared_ptr<const TlsSettings>(shared_from_this());
  // Once stored, the heap-held shared_ptr belongs to the context and release_settings deletes it.
  // Only a failed store deletes it here; the later error returns must not.
  if (SSL_CTX_set_ex_data(ctx, settings_ex_index(), self) != 1) {
    delete self;
    return CURLE_OUT_OF_MEMORY;
  }
  if (SSL_CTX_set_min_proto_version(ctx, min_version_) != 1 || SSL_CTX_set_max_proto_version(ctx, max_version_) != 1) {
    return CURLE_SSL_CIPHER;
  }
  // Takes a reference of its own, so one store serves many contexts.
  if (store_) SSL_CTX_set1_cert_store(ctx, store_.get());
  if (identity_cert_) {
    // The order matters: the certificate selects the slot that the chain is attached to, and the
    // key is checked against the certificate already loaded.
    if (SSL_CTX_use_certificate(ctx, identity_cert_.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity_key_.get()) != 1 || SSL_CTX_set1_chain(ctx, identity_chain_.get()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  // This replaces OpenSSL's whole chain verification, so the verifier's answer alone decides. The
  // bare pointer stays valid through the settings stored on the context above.
  if (verifier_) SSL_CTX_set_cert_verify_callback(ctx, verify_with_pins, const_cast<PinningVerifier*>(verifier_.get()));
  // Entries left in the queue could be taken for a failure of the handshake that follows on this
  // thread.
  ERR_clear_error();
  return CURLE_OK;
}

// Gives a text only when pins are set and the recorded verify result is the verifier's own
// mismatch code; for other failures nullopt leaves the wording to the caller.
std::optional<std::string_view> TlsSettings::handshake_failure_text(CURL* easy) const {
  if (!verifier_) return std::nullopt;
  long result = 0;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) == CURLE_OK &&
      result == PinningVerifier::kPinMismatchVerifyResult) {
    return PinningVerifier::kPinMismatch;
  }
  return std::nullopt;
}

}  // namespace tessark
