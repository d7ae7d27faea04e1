/*
 * Builds TlsSettings from a TlsConfig and checks either the error it is refused with or how it
 * behaves in real HTTPS transfers. A test fills a config and passes it to from_config; the
 * transfer tests then hand the shared settings to get, which applies them to a libcurl handle and
 * collects an Outcome. The servers come from tls_url, which keeps them in a map owned by the
 * suite, so it may be called only between suite set-up and tear-down. One last test adds the
 * system roots to a bare OpenSSL store.
 */
#include "http/transport/tls_settings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "platform/trust_roots.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"

namespace tessark {
namespace {

namespace fs = std::filesystem;
using testing::Certs;
using testing::ClientAuth;
using testing::FixtureMode;
using testing::FixtureOptions;
using testing::FixtureServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kSniPrefix = "tls.tls_sni_override is not supported on the native transport: ";

// One fixture server per TLS setup, shared by the suite.
class TlsSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new std::map<std::string, std::unique_ptr<FixtureServer>>(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  static const Certs& certs() { return Certs::get(); }
  static fs::path cert(std::string_view name) { return certs().path(name); }
  static std::string pem(std::string_view name) { return certs().read(name); }

  // https://localhost:<port>/tls of a fixture server with this leaf and client-certificate policy.
  static std::string tls_url(const std::string& leaf, ClientAuth auth = ClientAuth::None, std::string tls_max = "") {
    // The key must hold each option that tells two servers apart; one left out would let a test
    // get a server made for another setup. It is built before tls_max is moved into the options.
    // Leaf "server" with maximum "TLSv1.2" gives "server/", the number of the auth value, then
    // "/TLSv1.2".
    std::string key = leaf + "/" + std::to_string(static_cast<int>(auth)) + "/" + tls_max;
    auto it = servers_->find(key);
    if (it == servers_->end()) {
      FixtureOptions options;
      options.mode = FixtureMode::Https;
      options.leaf = leaf;
      options.client_auth = auth;
      options.tls_max = std::move(tls_max);
      it = servers_->emplace(key, std::make_unique<FixtureServer>(options)).first;
    }
    return it->second->url_on("localhost", "/tls");
  }

  static inline std::map<std::string, std::unique_ptr<FixtureServer>>* servers_ = nullptr;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string error;
  std::string body;
  // Set only when the settings themselves explain the failed handshake, which is how a pin
  // mismatch is told from libcurl's own refusals.
  std::optional<std::string> pin_failure;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Any count other than the one received makes libcurl abort the transfer with a write error.
  return size * n;
}

// One blocking GET with these settings. The settings are released before the handle, as a client
// torn down while its last transfer ends would do.
Outcome get(std::shared_ptr<const TlsSettings> settings, const std::string& url) {
  Outcome out;
  CURL* easy = curl_easy_init();
  // libcurl writes into this array during the transfer, so it must outlive the handle's use.
  // Zeroed, it reads as no text when nothing was written.
  char error[CURL_ERROR_SIZE] = {0};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns an Outcome.
  EXPECT_EQ(settings->apply(easy), CURLE_OK);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  // A server that stops answering ends the transfer with a timeout code after 20 seconds instead
  // of blocking the suite.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
  out.code = curl_easy_perform(easy);
  out.error = error;
  // The text is looked up by handle, so it is fetched and copied while both the handle and the
  // settings are still held.
  if (auto text = settings->handshake_failure_text(easy)) out.pin_failure = std::string(*text);
  settings.reset();
  curl_easy_cleanup(easy);
  return out;
}

// Base64 SHA-256 of a PEM certificate: of its whole DER form, or of its SubjectPublicKeyInfo.
std::string digest_of(const std::string& pem_text, bool public_key) {
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(cert, nullptr);
  unsigned char md[32];
  unsigned int length = 0;
  // Either digest is a SHA-256 in the form of a configured pin, so from_config accepts both, and a
  // test can show that the match fails and not the format.
  if (public_key) {
    X509_pubkey_digest(cert, EVP_sha256(), md, &length);
  } else {
    X509_digest(cert, EVP_sha256(), md, &length);
  }
  X509_free(cert);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(md), length));
}

// Takes off line ends at the tail only; spaces and leading white space stay. "abc\r\n" becomes
// "abc". Needed where a pin file's text goes into an exact comparison or a Base64 decode.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST_F(TlsSettingsTest, RefusesUnusableMaterialWithItsOwnText) {
  TempDir scratch("tls-settings");
  const std::string missing = (scratch / "missing.pem").string();
  const std::string binary = (scratch / "binary.key").string();
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // 0xFF cannot occur in UTF-8, so the file can be read but is no valid text.
  write_file(binary, std::string("\xff\xfe\x00key", 6));
  // Sparse: it takes no room on the disk, yet reading it whole would take 64 MiB.
  const std::string huge = (scratch / "huge.pem").string();
  write_file(huge, "");
  std::filesystem::resize_file(huge, 64u << 20);
  const std::string pfx = read_file(cert("client.p12"));
  const std::vector<uint8_t> pfx_bytes(pfx.begin(), pfx.end());
  const std::string server_pin = trimmed(pem("server.pin"));

  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> set;
    TessarkError::Kind kind;
    std::string text;  // the whole text, or its start when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"server name override refused before anything else",
       [&](TlsConfig& c) {
         c.tls_sni_override = "";
         // The missing file would by itself give a TlsError. Getting InvalidConfig shows that the
         // override is judged first.
         c.ca_cert_path = missing;
       },
       TessarkError::Kind::InvalidConfig, std::string(kSniPrefix) + "..."},
      {"CA file unreadable", [&](TlsConfig& c) { c.ca_cert_path = missing; }, TessarkError::Kind::TlsError,
       "read CA cert file " + missing + ": No such file or directory"},
      {"CA file unreadable, pinned",
       [&](TlsConfig& c) {
         c.ca_cert_path = missing;
         c.pin_sha256 = std::vector<std::string>{server_pin};
       },
       TessarkError::Kind::TlsError, "read CA cert file " + missing + ": No such file or directory"},
      {"broken CA PEM, pinned",
       [&](TlsConfig& c) {
         c.ca_cert_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
         // With a pin set, the broken CA text is reported as a TlsError about parsing. The next
         // case has the same text and no pin, and there the failure is Internal, as a libcurl
         // build error.
         c.pin_sha256 = std::vector<std::string>{server_pin};
       },
       TessarkError::Kind::TlsError, "parse PEM cert: ..."},
      {"broken CA PEM, library verifier: a build failure",
       [&](TlsConfig& c) { c.ca_cert_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"; },
       TessarkError::Kind::Internal, "libcurl build error: ..."},
      {"broken CA PEM loses to the unreadable CA file",
       [&](TlsConfig& c) {
         c.ca_cert_pem = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
         c.ca_cert_path = missing;
       },
       TessarkError::Kind::TlsError, "read CA cert file ..."},
      {"pins without any anchor",
       [&](TlsConfig& c) {
         // Turning verification off leaves out the system roots, yet a pin still calls for a chain
         // check. With no CA given there is nothing to anchor a chain, and building fails rather
         // than relying on the pin alone.
         c.reject_unauthorized = false;
         c.pin_sha256 = std::vector<std::string>{server_pin};
       },
       TessarkError::Kind::TlsError, "build chain verifier: no root trust anchors were provided"},
      {"pin of the wrong length",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         // 33 bytes and 32 bytes both take 44 Base64 characters, so the length of the text cannot
         // tell them apart; the decoded length has to be checked. The good pin in front does not
         // make up for the bad one.
         c.pin_sha256 = std::vector<std::string>{server_pin, base64::encode(std::string(33, 'x'))};
       },
       TessarkError::Kind::TlsError,
       "invalid pin_sha256 entry \"" + base64::encode(std::string(33, 'x')) +
           "\": expected the standard base64 of a 32-byte SHA-256 digest"},
      {"pin that is not base64",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         c.pin_sha256 = std::vector<std::string>{" not a pin "};
       },
       TessarkError::Kind::TlsError, "invalid pin_sha256 entry \"not a pin\"..."},
      {"key that does not belong to the certificate",
       [&](TlsConfig& c) {
         c.client_cert_pem = pem("client.pem");
         // Only the pairing is at fault, and it is caught while building the settings rather than
         // later in a handshake.
         c.client_key_pem = pem("server.key");
       },
       TessarkError::Kind::TlsError, "parse client identity PEM: the private key does not match the certificate"},
      {"identity PEM without a key",
       [&](TlsConfig& c) {
         c.client_cert_pem = pem("client.pem");
         c.client_key_pem = "no key here";
       },
       TessarkError::Kind::TlsError, "parse client identity PEM: no private key found"},
      {"client certificate file unreadable",
       [&](TlsConfig& c) {
         c.client_cert_path = missing;
         c.client_key_path = cert("client.key").string();
       },
       TessarkError::Kind::TlsError, "read client cert " + missing + ": No such file or directory"},
      {"CA file that never ends", [&](TlsConfig& c) { c.ca_cert_path = "/dev/zero"; }, TessarkError::Kind::TlsError,
       "read CA cert file /dev/zero: the file is larger than the limit of 4 MiB"},
      {"CA file too large", [&](TlsConfig& c) { c.ca_cert_path = huge; }, TessarkError::Kind::TlsError,
       "read CA cert file " + huge + ": the file is larger than the limit of 4 MiB"},
      {"client certificate file too large",
       [&](TlsConfig& c) {
         c.client_cert_path = huge;
         c.client_key_path = cert("client.key").string();
       },
       TessarkError::Kind::TlsError, "read client cert " + huge + ": the file is larger than the limit of 4 MiB"},
      {"client key file that never ends",
       [&](TlsConfig& c) {
         c.client_cert_path = cert("client.pem").string();
         // /dev/zero has no end and no size to ask for beforehand, so the limit must hold while
         // reading.
         c.client_key_path = "/dev/zero";
       },
       TessarkError::Kind::TlsError, "read client key /dev/zero: the file is larger than the limit of 4 MiB"},
      {"client key file not UTF-8",
       [&](TlsConfig& c) {
         c.client_cert_path = cert("client.pem").string();
         c.client_key_path = binary;
       },
       TessarkError::Kind::TlsError, "read client key " + binary + ": stream did not contain valid UTF-8"},
      {"identity files that do not belong together",
       [&](TlsConfig& c) {
         c.client_cert_path = cert("client.pem").string();
         c.client_key_path = cert("server.key").string();
       },
       TessarkError::Kind::TlsError,
       "parse client identity from files: the private key does not match the certificate"},
      {"identity archive with the wrong password",
       [&](TlsConfig& c) {
         c.client_identity_pfx = pfx_bytes;
         c.client_identity_password = "wrong-secret";
       },
       TessarkError::Kind::TlsError, "open client identity archive: ..."},
      {"identity archive that is not one",
       [&](TlsConfig& c) {
         c.client_identity_pfx = std::vector<uint8_t>{48, 130, 0};
       },
       TessarkError::Kind::TlsError, "open client identity archive: ..."},
      {"versions below TLS 1.2 only", [&](TlsConfig& c) { c.max_tls_version = TlsVersion::Tls1_1; },
       TessarkError::Kind::Internal, "libcurl build error: ..."},
      {"minimum above maximum, pinned",
       [&](TlsConfig& c) {
         // CA and pin are usable here, so the empty range from 1.3 down to 1.2 is the ground for
         // refusal.
         c.ca_cert_pem = pem("ca.pem");
         c.pin_sha256 = std::vector<std::string>{server_pin};
         c.min_tls_version = TlsVersion::Tls1_3;
         c.max_tls_version = TlsVersion::Tls1_2;
       },
       TessarkError::Kind::Internal, "libcurl build error: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    c.set(config);
    auto built = TlsSettings::from_config(config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), c.kind);
    const std::string& text = built.error().text();
    if (c.text.ends_with("...")) {
      // "parse PEM cert: ..." loses its three dots and leaves 16 characters to match. The next
      // check asks for more than 16, so a prefix with no reason after it fails.
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      EXPECT_GT(text.size(), c.text.size() - 3) << "no reason given: " << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // Keys and passwords never show in an error.
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
  }
}

TEST_F(TlsSettingsTest, AcceptsWhatIsMerelyIncompleteOrOutOfRange) {
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> set;
    std::function<void(const TlsSettings&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", [](TlsConfig&) {},
       [](const TlsSettings& s) {
         EXPECT_TRUE(s.verifies_peer());
         EXPECT_FALSE(s.pinned());
         EXPECT_EQ(s.min_protocol_version(), TLS1_2_VERSION);
         EXPECT_EQ(s.max_protocol_version(), TLS1_3_VERSION);
       }},
      {"half an identity pair",
       [](TlsConfig& c) {
         c.client_cert_pem = pem("client.pem");
         // One half is a text and the other a path, so neither source has a full pair. The
         // identity is left out without an error, and the path "x" raises no read failure.
         c.client_key_path = "x";
       },
       [](const TlsSettings& s) { EXPECT_FALSE(s.has_client_identity()); }},
      {"an empty pin list is no pinning", [](TlsConfig& c) { c.pin_sha256 = std::vector<std::string>{}; },
       [](const TlsSettings& s) { EXPECT_FALSE(s.pinned()); }},
      {"an empty CA text adds nothing", [](TlsConfig& c) { c.ca_cert_pem = ""; },
       [](const TlsSettings& s) { EXPECT_TRUE(s.verifies_peer()); }},
      {"TLS 1.0 minimum offers TLS 1.2 up", [](TlsConfig& c) { c.min_tls_version = TlsVersion::Tls1_0; },
       [](const TlsSettings& s) { EXPECT_EQ(s.min_protocol_version(), TLS1_2_VERSION); }},
      {"no verification", [](TlsConfig& c) { c.reject_unauthorized = false; },
       [](const TlsSettings& s) { EXPECT_FALSE(s.verifies_peer()); }},
      {"pins around white space, in order",
       [](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         // White space on either side of a pin is allowed, so a pin file can be passed as read,
         // line end included.
         c.pin_sha256 = std::vector<std::string>{" \t" + pem("server.pin") + "\n", pem("expired.pin")};
       },
       [](const TlsSettings& s) {
         ASSERT_TRUE(s.pinned());
         ASSERT_EQ(s.verifier()->pins().size(), 2u);
         auto first = base64::decode(trimmed(pem("server.pin")));
         ASSERT_TRUE(first);
         const CertificatePin& pin = s.verifier()->pins()[0];
         // Pins are kept as raw digest bytes, so the configured Base64 text is decoded before
         // comparing. Checking index 0 against server.pin also shows that order is kept.
         EXPECT_EQ(std::string(pin.begin(), pin.end()), *first);
         EXPECT_TRUE(s.verifier()->debug().starts_with("PinningVerifier { inner: "));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    c.set(config);
    auto built = TlsSettings::from_config(config);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    c.check(**built);
  }
}

// Each case makes a real handshake with a server presenting the named leaf. The "server" leaf
// fails with defaults and passes once ca.pem is added, so the added root is what decides.
TEST_F(TlsSettingsTest, VerifiesServersAgainstSystemAndExtraRoots) {
  const std::string ca_path = cert("ca.pem").string();
  struct Case {
    const char* name;
    std::string leaf;
    std::function<void(TlsConfig&)> set;
    bool ok;
  };
  // The expired and wrong-host leaves are tried with ca.pem in place: supplying a root must not
  // excuse a bad date or host name.
  const std::vector<Case> cases = {
      {"private CA unknown to the system", "server", [](TlsConfig&) {}, false},
      {"private CA as PEM", "server", [](TlsConfig& c) { c.ca_cert_pem = pem("ca.pem"); }, true},
      {"private CA from a file", "server", [&](TlsConfig& c) { c.ca_cert_path = ca_path; }, true},
      {"self-signed refused", "selfsigned", [](TlsConfig&) {}, false},
      {"self-signed given as a root", "selfsigned", [](TlsConfig& c) { c.ca_cert_pem = pem("selfsigned.pem"); }, true},
      {"expired leaf", "expired", [](TlsConfig& c) { c.ca_cert_pem = pem("ca.pem"); }, false},
      {"leaf for another host", "wronghost", [](TlsConfig& c) { c.ca_cert_pem = pem("ca.pem"); }, false},
      {"no verification takes an expired leaf", "expired", [](TlsConfig& c) { c.reject_unauthorized = false; }, true},
      {"no verification takes a self-signed leaf", "selfsigned", [](TlsConfig& c) { c.reject_unauthorized = false; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    c.set(config);
    auto settings = TlsSettings::from_config(config);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    Outcome out = get(*settings, tls_url(c.leaf));
    if (c.ok) {
      EXPECT_EQ(out.code, CURLE_OK) << out.error;
      EXPECT_NE(out.body.find("\"protocol\""), std::string::npos) << out.body;
    } else {
      // The exact code matters: a refused connection or a timeout would also be a failure, but not
      // one of verification. No pins are set, so no pin text may appear either.
      EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.error;
      EXPECT_FALSE(out.pin_failure);
    }
  }
}

// A pin adds a condition to the chain check and does not replace it: the leaf must chain to an
// anchor, and the digest of its whole certificate must be listed.
TEST_F(TlsSettingsTest, PinsTheWholeEndEntityCertificateOnTopOfTheChainCheck) {
  const std::string server_pin = pem("server.pin");
  const std::string other_pin = pem("selfsigned.pin");
  struct Case {
    const char* name;
    std::string leaf;
    std::function<void(TlsConfig&)> set;
    // Both failures end with the same CURLcode, and only pin_failure tells them apart.
    enum { Ok, PinMismatch, ChainFailure } expect;
  };
  const std::vector<Case> cases = {
      {"matching pin", "server",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         // The match is second in the list, so one match is enough wherever it stands.
         c.pin_sha256 = std::vector<std::string>{other_pin, server_pin};
       },
       Case::Ok},
      {"no matching pin", "server",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         c.pin_sha256 = std::vector<std::string>{other_pin};
       },
       Case::PinMismatch},
      {"the issuer's digest is no pin of the leaf", "server",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         // The issuer's certificate is trusted as a root here, yet its digest must not count as a
         // match for the leaf.
         c.pin_sha256 = std::vector<std::string>{digest_of(pem("ca.pem"), false)};
       },
       Case::PinMismatch},
      {"the leaf's public-key digest is no pin of the certificate", "server",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         c.pin_sha256 = std::vector<std::string>{digest_of(pem("server.pem"), true)};
       },
       Case::PinMismatch},
      {"pinned but not chaining to a trusted root", "server",
       [&](TlsConfig& c) { c.pin_sha256 = std::vector<std::string>{server_pin}; }, Case::ChainFailure},
      {"pinned but expired", "expired",
       [&](TlsConfig& c) {
         c.ca_cert_pem = pem("ca.pem");
         // The pin given is the leaf's own, so the refusal must be reported as a chain failure and
         // not as a pin mismatch.
         c.pin_sha256 = std::vector<std::string>{pem("expired.pin")};
       },
       Case::ChainFailure},
      {"without verification only the extra roots anchor", "server",
       [&](TlsConfig& c) {
         // With pins set, turning verification off does not skip the chain check; it narrows the
         // anchors to the CA given here.
         c.reject_unauthorized = false;
         c.ca_cert_pem = pem("ca.pem");
         c.pin_sha256 = std::vector<std::string>{server_pin};
       },
       Case::Ok},
      {"without verification a self-signed leaf still needs an anchor", "selfsigned",
       [&](TlsConfig& c) {
         c.reject_unauthorized = false;
         c.ca_cert_pem = pem("ca.pem");
         // other_pin is the digest of this very leaf, so the pin would match. The case still
         // fails, because ca.pem is no anchor for a self-signed certificate.
         c.pin_sha256 = std::vector<std::string>{other_pin};
       },
       Case::ChainFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    c.set(config);
    auto settings = TlsSettings::from_config(config);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    Outcome out = get(*settings, tls_url(c.leaf));
    switch (c.expect) {
      case Case::Ok: EXPECT_EQ(out.code, CURLE_OK) << out.error; break;
      case Case::PinMismatch:
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.error;
        EXPECT_EQ(out.pin_failure,
                  "certificate pin mismatch: none of the configured SHA-256 pins match the server certificate");
        break;
      case Case::ChainFailure:
        EXPECT_EQ(out.code, CURLE_PEER_FAILED_VERIFICATION) << out.error;
        EXPECT_FALSE(out.pin_failure) << "a chain failure must keep its own reason";
        break;
    }
  }
}

TEST_F(TlsSettingsTest, PresentsTheClientIdentityFromEachSource) {
  // This server demands a client certificate, so a transfer succeeds only if an identity was
  // presented. The URL is taken once and the cases share the server.
  const std::string url = tls_url("server", ClientAuth::Require);
  const std::string pfx = read_file(cert("client.p12"));
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> set;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no identity", [](TlsConfig&) {}, false},
      {"PEM texts",
       [](TlsConfig& c) {
         c.client_cert_pem = pem("client.pem");
         c.client_key_pem = pem("client.key");
       },
       true},
      {"files win over PEM texts",
       [](TlsConfig& c) {
         // These texts name another certificate. If they won over the files, the server would not
         // report tessark-client below.
         c.client_cert_pem = pem("selfsigned.pem");
         c.client_key_pem = pem("selfsigned.key");
         c.client_cert_path = cert("client.pem").string();
         c.client_key_path = cert("client.key").string();
       },
       true},
      {"PKCS#12 archive",
       [&](TlsConfig& c) {
         c.client_identity_pfx = std::vector<uint8_t>(pfx.begin(), pfx.end());
         c.client_identity_password = std::string(Certs::kP12Password);
       },
       true},
      {"PKCS#12 archive with pins",
       [&](TlsConfig& c) {
         c.client_identity_pfx = std::vector<uint8_t>(pfx.begin(), pfx.end());
         c.client_identity_password = std::string(Certs::kP12Password);
         c.pin_sha256 = std::vector<std::string>{pem("server.pin")};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    // Set before the case's own settings, because each case needs the server trusted. The failure
    // without an identity then cannot be put down to an unknown CA.
    config.ca_cert_pem = pem("ca.pem");
    c.set(config);
    auto settings = TlsSettings::from_config(config);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    Outcome out = get(*settings, url);
    if (c.ok) {
      EXPECT_EQ(out.code, CURLE_OK) << out.error;
      EXPECT_NE(out.body.find("\"clientCert\":\"tessark-client\""), std::string::npos) << out.body;
    } else {
      // No exact code is asked for: under TLS 1.3 the client can finish its handshake before the
      // server rejects the missing certificate, so the failure may surface while sending or
      // reading instead of while connecting.
      EXPECT_NE(out.code, CURLE_OK);
    }
  }
}

TEST_F(TlsSettingsTest, KeepsToTheProtocolVersionBounds) {
  const std::string tls12_only = tls_url("server", ClientAuth::None, "TLSv1.2");
  const std::string any = tls_url("server");
  struct Case {
    const char* name;
    std::string server;
    std::optional<TlsVersion> min, max;
    bool pinned;
    const char* protocol;  // nullptr: the handshake fails
  };
  // The uncapped server settles on TLS 1.3 by default, so getting TLS 1.2 from it shows that the
  // maximum took effect. A minimum of 1.3 against the capped server leaves no shared version, and
  // the handshake must fail.
  const std::vector<Case> cases = {
      {"TLS 1.3 minimum against a TLS 1.2 server", tls12_only, TlsVersion::Tls1_3, std::nullopt, false, nullptr},
      {"same, pinned", tls12_only, TlsVersion::Tls1_3, std::nullopt, true, nullptr},
      {"no bounds", tls12_only, std::nullopt, std::nullopt, false, "TLSv1.2"},
      {"TLS 1.2 maximum", any, std::nullopt, TlsVersion::Tls1_2, false, "TLSv1.2"},
      {"TLS 1.2 maximum, pinned", any, std::nullopt, TlsVersion::Tls1_2, true, "TLSv1.2"},
      {"default", any, std::nullopt, std::nullopt, false, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig config;
    config.ca_cert_pem = pem("ca.pem");
    config.min_tls_version = c.min;
    config.max_tls_version = c.max;
    if (c.pinned) config.pin_sha256 = std::vector<std::string>{pem("server.pin")};
    auto settings = TlsSettings::from_config(config);
    ASSERT_TRUE(settings.has_value()) << settings.error().display();
    Outcome out = get(*settings, c.server);
    if (c.protocol == nullptr) {
      EXPECT_NE(out.code, CURLE_OK);
      // This holds for the pinned case too: no version was agreed on, so the failure must not be
      // blamed on the pin.
      EXPECT_FALSE(out.pin_failure);
    } else {
      EXPECT_EQ(out.code, CURLE_OK) << out.error;
      EXPECT_NE(out.body.find(std::string("\"protocol\":\"") + c.protocol + "\""), std::string::npos) << out.body;
    }
  }
}

TEST_F(TlsSettingsTest, ReadsFilesOnceAndServesConcurrentTransfers) {
  TempDir scratch("tls-files");
  // Copies, because they are deleted below and the originals serve the other tests.
  const fs::path ca = scratch / "ca.pem";
  const fs::path client_cert = scratch / "client.pem";
  const fs::path client_key = scratch / "client.key";
  fs::copy_file(cert("ca.pem"), ca);
  fs::copy_file(cert("client.pem"), client_cert);
  fs::copy_file(cert("client.key"), client_key);
  TlsConfig config;
  config.ca_cert_path = ca.string();
  config.client_cert_path = client_cert.string();
  config.client_key_path = client_key.string();
  config.pin_sha256 = std::vector<std::string>{pem("server.pin")};
  auto settings = TlsSettings::from_config(config);
  ASSERT_TRUE(settings.has_value()) << settings.error().display();
  // With the files gone before the first handshake, settings that went back to a path during a
  // transfer would fail. from_config must have read all it needs.
  fs::remove(ca);
  fs::remove(client_cert);
  fs::remove(client_key);

  // Taken before the threads start, because tls_url may insert into a map that has no lock.
  const std::string url = tls_url("server", ClientAuth::Require);
  // Handshakes on several threads at once share the one store, identity and verifier.
  std::vector<Outcome> outcomes(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // The vector already has its full size, so each thread writes its own element and nothing
    // moves. i is captured by value, as the loop changes it while threads are running.
    threads.emplace_back([&, i] { outcomes[i] = get(*settings, url); });
  }
  // The threads refer to locals of this test, and the outcomes may be read only once all threads
  // have ended.
  for (std::thread& t : threads) t.join();
  for (const Outcome& out : outcomes) {
    EXPECT_EQ(out.code, CURLE_OK) << out.error;
    EXPECT_NE(out.body.find("\"clientCert\":\"tessark-client\""), std::string::npos) << out.body;
  }
}

TEST(TrustRoots, AddsTheSystemBundle) {
  // Skipped before the store is created, so there is nothing to free. The path is OpenSSL's
  // built-in default, and a machine without a bundle there cannot run this test.
  if (!fs::exists(X509_get_default_cert_file())) GTEST_SKIP() << "no system certificate bundle";
  X509_STORE* store = X509_STORE_new();
  // A low bound, since the number of roots differs from system to system. EXPECT lets the test go
  // on to free the store if it fails.
  EXPECT_GT(trust_roots::add_system_roots(store), 10u);
  X509_STORE_free(store);
}

}  // namespace
}  // namespace tessark
