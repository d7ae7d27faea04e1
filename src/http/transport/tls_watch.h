#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace tessark {

// What one TLS connection has shown of its peer's verdict, noted by OpenSSL's message callback on
// the thread that drives the connection (its curl multi's), and read there too.
struct TlsConnectionNotes {
  int fatal_alert = -1;                // description of the fatal alert the peer sent
  bool client_cert_requested = false;  // the peer asked for a client certificate
  bool tls13 = false;
  bool app_data_received = false;      // the peer has sent application data: it took us on

  // "received fatal alert: ..." when the peer sent one.
  std::optional<std::string> alert() const;
  // Why the peer refused the negotiation, when what it did says so. Over TLS 1.3 a server judges
  // the client certificate after the client's handshake is over; its alert (or, from servers that
  // send none, the closed connection) is the verdict.
  std::optional<std::string> refusal() const;
};

// Starts noting on a new connection's context; the notes live as long as the context.
std::shared_ptr<TlsConnectionNotes> watch_tls_connection(SSL_CTX* ctx);
// The notes of the connection an SSL object belongs to; null when it is not watched.
std::shared_ptr<TlsConnectionNotes> tls_connection_notes(const SSL* ssl);

}  // namespace tessark
