#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tessark::testing {

// The test certificates of tests/fixtures/make_certs.sh, generated once per process into a
// temporary directory that is removed when the process ends. All keys are EC P-256, PEM.
class Certs {
 public:
  static const Certs& get();  // generates on first use; throws std::runtime_error on failure

  static constexpr std::string_view kP12Password = "tessark";

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path(std::string_view file) const { return dir_ / file; }
  std::string read(std::string_view file) const;  // contents of a file in dir()

  // Server side: the CA (CA:TRUE) and its leaves. Leaf names for pin() and FixtureOptions::leaf:
  // "server" (localhost, 127.0.0.1), "expired", "wronghost" (other.invalid only), "selfsigned".
  std::filesystem::path ca_cert() const { return path("ca.pem"); }
  std::filesystem::path server_cert() const { return path("server.pem"); }
  std::filesystem::path server_key() const { return path("server.key"); }
  std::filesystem::path leaf_cert(std::string_view leaf) const { return path(std::string(leaf) + ".pem"); }
  std::filesystem::path leaf_key(std::string_view leaf) const { return path(std::string(leaf) + ".key"); }
  // Client side: a separate CA, and a client certificate signed by it (also as PKCS#12).
  std::filesystem::path client_ca_cert() const { return path("client-ca.pem"); }
  std::filesystem::path client_cert() const { return path("client.pem"); }
  std::filesystem::path client_key() const { return path("client.key"); }
  std::filesystem::path client_p12() const { return path("client.p12"); }

  std::string ca_pem() const { return read("ca.pem"); }
  std::string client_cert_pem() const { return read("client.pem"); }
  std::string client_key_pem() const { return read("client.key"); }
  // base64 of the SHA-256 of the leaf's whole DER certificate: the pin that matches it.
  std::string pin(std::string_view leaf = "server") const { return read(std::string(leaf) + ".pin"); }

  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

 private:
  Certs();
  TempDir dir_;
};

}  // namespace tessark::testing
