#include "platform/trust_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tessark::trust_roots {

namespace {

std::string default_path(const char* env_name, const char* fallback) {
  const char* value = std::getenv(env_name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

int no_password(char*, int, int, void*) { return 0; }

std::vector<X509*> read_bundle(const std::string& path) {
  std::vector<X509*> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (bio) {
    // An unreadable entry ends the bundle; what came before it still counts.
    while (X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, no_password, nullptr)) certs.push_back(cert);
  }
  ERR_clear_error();
  return certs;
}

// Parsed once: clients built later (and every network change) only add references.
// Never freed, like the other process-wide objects.
const std::vector<X509*>& bundle() {
  static const std::vector<X509*>* certs =
      new std::vector<X509*>(read_bundle(default_path(X509_get_default_cert_file_env(), X509_get_default_cert_file())));
  return *certs;
}

}  // namespace

size_t add_system_roots(X509_STORE* store) {
  size_t added = 0;
  for (X509* cert : bundle()) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
  }
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    std::string dir = default_path(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  }
  ERR_clear_error();
  return added;
}

}  // namespace tessark::trust_roots
