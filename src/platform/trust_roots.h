#pragma once

#include <openssl/x509.h>

#include <cstddef>

namespace tessark::trust_roots {

// The system's trusted root authorities: on Linux OpenSSL's default verify paths (SSL_CERT_FILE and
// SSL_CERT_DIR override them). They also serve as the built-in public roots of pinned mode.
//
// Adds them to `store`: the certificates of the bundle file, parsed once per process, and a lookup
// in the hashed certificate directory. Returns the number of bundle certificates added; a missing
// bundle adds none and is not an error.
size_t add_system_roots(X509_STORE* store);

}  // namespace tessark::trust_roots
