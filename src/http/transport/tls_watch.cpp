#include "http/transport/tls_watch.h"

namespace tessark {
namespace {

using Notes = std::shared_ptr<TlsConnectionNotes>;

void release_notes(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Notes*>(ptr); }

int notes_ex_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, release_notes);
  return index;
}

void on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void* arg) {
  if (write_p != 0 || len == 0 || arg == nullptr) return;
  auto& notes = *static_cast<TlsConnectionNotes*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  switch (content_type) {
    case SSL3_RT_ALERT:
      if (len >= 2 && bytes[0] == SSL3_AL_FATAL && notes.fatal_alert < 0) notes.fatal_alert = bytes[1];
      break;
    case SSL3_RT_HANDSHAKE:
      if (bytes[0] == SSL3_MT_CERTIFICATE_REQUEST) {
        notes.client_cert_requested = true;
        notes.tls13 = SSL_version(ssl) == TLS1_3_VERSION;
      }
      break;
    case SSL3_RT_INNER_CONTENT_TYPE:  // TLS 1.3: the real type of a protected record
      if (bytes[0] == SSL3_RT_APPLICATION_DATA) notes.app_data_received = true;
      break;
    case SSL3_RT_HEADER:  // earlier versions show it in the record header
      if (bytes[0] == SSL3_RT_APPLICATION_DATA && SSL_version(ssl) != TLS1_3_VERSION) notes.app_data_received = true;
      break;
    default:
      break;
  }
}

std::string alert_text(int description) {
  // Newer than OpenSSL 3.0's own table.
  switch (description) {
    case 109: return "missing extension";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: break;
  }
  std::string text = SSL_alert_desc_string_long(description);
  if (text == "unknown") text = "alert " + std::to_string(description);
  return text;
}

}  // namespace

std::optional<std::string> TlsConnectionNotes::alert() const {
  if (fatal_alert < 0) return std::nullopt;
  std::string text = "received fatal alert: ";
  text += alert_text(fatal_alert);
  return text;
}

std::optional<std::string> TlsConnectionNotes::refusal() const {
  if (app_data_received) return std::nullopt;
  if (auto text = alert()) return text;
  if (tls13 && client_cert_requested) return std::string("connection closed after the server asked for a client certificate");
  return std::nullopt;
}

std::shared_ptr<TlsConnectionNotes> watch_tls_connection(SSL_CTX* ctx) {
  auto notes = std::make_shared<TlsConnectionNotes>();
  auto* box = new Notes(notes);
  if (SSL_CTX_set_ex_data(ctx, notes_ex_index(), box) != 1) {
    delete box;
    return nullptr;
  }
  SSL_CTX_set_msg_callback(ctx, on_message);
  SSL_CTX_set_msg_callback_arg(ctx, notes.get());
  return notes;
}

std::shared_ptr<TlsConnectionNotes> tls_connection_notes(const SSL* ssl) {
  const SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  auto* box = ctx ? static_cast<Notes*>(SSL_CTX_get_ex_data(ctx, notes_ex_index())) : nullptr;
  return box ? *box : nullptr;
}

}  // namespace tessark
