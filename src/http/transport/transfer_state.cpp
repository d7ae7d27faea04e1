#include "http/transport/transfer_state.h"

#include <algorithm>

#include <openssl/x509.h>

#include "core/text.h"
#include "http/transport/tls_watch.h"

namespace tessark {
namespace {

// Reserving for a declared length beyond this waits for the bytes to arrive instead.
constexpr curl_off_t kMaxReserve = 64ll * 1024 * 1024;
// The blocks of a collected body of unknown length grow with it, between these sizes.
constexpr size_t kMinBlock = 1 << 20;
constexpr size_t kMaxBlock = 8 << 20;

HttpVersion version_from_info(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return HttpVersion::Http10;
    case CURL_HTTP_VERSION_1_1: return HttpVersion::Http11;
    case CURL_HTTP_VERSION_2_0: return HttpVersion::Http2;
    case CURL_HTTP_VERSION_3: return HttpVersion::Http3;
    default: return HttpVersion::Unknown;
  }
}

}  // namespace

// ---- TransferState

bool TransferState::ready_locked(Wait w) const {
  if (cancelled) return true;
  switch (w) {
    case Wait::Head: return head_complete || failure || ended;
    case Wait::Chunk: return !pending.empty() || failure || ended;
    case Wait::Body: return failure || ended;
    case Wait::None: return false;
  }
  return false;
}

void TransferState::take_locked(Wait w, bool* unpause, TransferOutcome& o) {
  if (cancelled) {
    o.error = TransportError::cancelled();
    return;
  }
  switch (w) {
    case Wait::Head:
      if (head_complete) {
        if (head_taken) {
          o.error = TransportError::builder("the response head was already taken");
        } else {
          o.head = std::move(head);
          head_taken = true;
        }
      } else if (failure) {
        o.error = *failure;
      }
      break;
    case Wait::Chunk:
      if (!pending.empty()) {
        o.data = std::move(pending);
        pending.clear();
        if (paused && !unpause_requested) {
          unpause_requested = true;
          *unpause = true;
        }
      } else if (failure) {
        o.error = *failure;
      } else {
        o.end = true;
      }
      break;
    case Wait::Body:
      if (failure) o.error = *failure;
      else o.end = true;
      // Also after a failure: the consumer's thread frees them, not this lock holder's.
      o.blocks = std::move(collected);
      collected.clear();
      collected_size = 0;
      o.data = std::move(pending);
      pending.clear();
      break;
    case Wait::None:
      break;
  }
}

void TransferState::take_ready_locked(Delivery& d) {
  if (wait == Wait::None || !ready_locked(wait)) return;
  Wait w = std::exchange(wait, Wait::None);
  d.node = detail::take_front_as<TransferOutcome>(waiter);
  // Withdrawn by its runtime on the way out: nobody is left to take the outcome.
  if (d.node) take_locked(w, &d.unpause, d.outcome);
}

bool TransferState::Delivery::deliver(bool here) {
  if (node) {
    if (here) std::exchange(node, nullptr)->deliver_here({}, std::move(outcome));
    else std::exchange(node, nullptr)->deliver({}, std::move(outcome));
  }
  return unpause;
}

bool TransferState::take_unpause_locked() {
  bool resume = paused && !cancelled;
  paused = false;
  unpause_requested = false;
  return resume;
}

bool TransferState::start_collecting_locked() {
  collecting = true;
  if (paused && !unpause_requested) {
    unpause_requested = true;
    return true;
  }
  return false;
}

void TransferState::queue_notify() {
  if (wait != Wait::None && !notify_queued) {
    notify_queued = true;
    driver->defer_notify(shared_from_this());
  }
}

void TransferState::notify(bool here) {
  notify_queued = false;
  Delivery d;
  {
    std::lock_guard lk(mu);
    take_ready_locked(d);
  }
  // Asked before handing over: a waiter resumed here may already have let go of the transfer.
  auto keep = shared_from_this();
  if (d.deliver(here)) driver->request_unpause(keep);
}

void TransferState::complete_head_locked() {
  ResponseHead& built = building.head();
  if (built.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    built.status = static_cast<uint16_t>(code);
  }
  if (built.version == HttpVersion::Unknown) {
    long v = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &v);
    built.version = version_from_info(v);
  }
  multiplexed = built.version == HttpVersion::Http2;
  head = std::move(built);
  head_complete = true;
}

void TransferState::finish(CURLcode code, bool here) {
  std::optional<TransportError> error;
  // Whatever curl made of the write callback's refusal, the transfer ran out of time.
  if (expired) code = CURLE_OPERATION_TIMEDOUT;
  if (code == CURLE_OK) easy.mark_finished();
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    // Written only on this thread, so readable here without the lock.
    TransferPhase phase = head_complete ? TransferPhase::Receiving
                          : connected   ? TransferPhase::Requesting
                                        : TransferPhase::Connecting;
    error = TransportError::from_curl(code, os_errno, phase, easy.timeouts());
    // curl reads the proxy's refusal of a tunnel as a failed receive; its status says what happened.
    long tunnel_status = 0;
    if (phase == TransferPhase::Connecting && code != CURLE_OPERATION_TIMEDOUT &&
        curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel_status) == CURLE_OK && tunnel_status != 0 &&
        tunnel_status / 100 != 2)
      error = TransportError::proxy_refused(code, tunnel_status);
    if (building.step() == ResponseHeadParser::Step::Invalid) {
      error = TransportError::invalid_response(building.invalid_reason());
    } else if (tls) {
      // A refusal of the negotiation reads as a failed handshake however late curl noticed it.
      const bool closed_after_handshake =
          phase == TransferPhase::Requesting &&
          (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM);
      // A handshake that failed on our side (a pin, say) is no refusal, however the server had asked.
      std::optional<std::string> refused = closed_after_handshake       ? tls->refusal()
                                           : code == CURLE_SSL_CONNECT_ERROR ? tls->alert()
                                                                             : std::nullopt;
      if (refused) error = TransportError::tls_refused(std::move(*refused));
    }
    // OpenSSL's reason names the fault, never the host.
    long verify = 0;
    if (code == CURLE_PEER_FAILED_VERIFICATION &&
        curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != 0)
      error->add_cause(X509_verify_cert_error_string(verify));
    char* url = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) error->set_url(url);
  }
  Delivery d;
  {
    std::lock_guard lk(mu);
    if (error) {
      failure = std::move(error);
    } else {
      if (!head_complete) complete_head_locked();
      ended = true;
    }
    take_ready_locked(d);
  }
  d.deliver(here);
}

void TransferState::fail(TransportError error) {
  Delivery d;
  {
    std::lock_guard lk(mu);
    if (!failure && !ended) failure = std::move(error);
    take_ready_locked(d);
  }
  d.deliver();
}

size_t TransferState::on_write(char* ptr, size_t size, size_t nmemb, void* self) {
  TransferState* s = EasySlot::state_of(self);
  const size_t n = size * nmemb;
  // The callbacks are every handle's defaults; a handle run without a state keeps nothing.
  if (!s) return n;
  try {
    std::lock_guard lk(s->mu);
    if (s->cancelled) return 0;
    if (!s->head_complete) s->complete_head_locked();
    if (!s->collecting && !s->pending.empty() && s->pending.size() + n > kMaxBufferedBody) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->collecting && s->deadline && std::chrono::steady_clock::now() >= *s->deadline) {
      s->expired = true;
      return 0;
    }
    if (!s->reserved && (s->collecting || !s->sized)) {
      // The declared length sizes the buffer once, so that appends do not copy what came before:
      // a collected body whole (up to a bound), the first bytes of one not yet collected up to
      // what it may hold before it pauses (the consumer may collect it next).
      curl_off_t length = -1;
      curl_easy_getinfo(s->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      const size_t want = length > 0 ? static_cast<size_t>(length) : 0;
      if (s->collecting) {
        s->reserved = true;
        if (length > 0 && length <= kMaxReserve) s->pending.reserve(std::max(s->pending.size() + n, want));
      } else if (s->pending.empty()) {
        s->pending.reserve(std::min(want, kMaxBufferedBody));
      }
      s->sized = true;
    }
    if (s->collecting && s->pending.size() + n > s->pending.capacity() && s->pending.size() >= kMinBlock) {
      s->collected_size += s->pending.size();
      s->collected.push_back(std::move(s->pending));
      s->pending = std::string();
      s->pending.reserve(std::clamp(s->collected_size, kMinBlock, kMaxBlock));
    }
    s->pending.append(ptr, n);
    if (s->wait == Wait::Chunk || s->wait == Wait::Head) s->queue_notify();
    if (s->multiplexed) s->driver->multiplexed_progress(*s);
    return n;
  } catch (...) {
    return 0;
  }
}

size_t TransferState::on_header(char* ptr, size_t size, size_t nmemb, void* self) {
  TransferState* s = EasySlot::state_of(self);
  const size_t n = size * nmemb;
  if (!s) return n;
  // Trailers, after the head, are not part of it.
  if (s->head_complete) return n;
  try {
    switch (s->building.feed(std::string_view(ptr, n))) {
      case ResponseHeadParser::Step::More: break;
      case ResponseHeadParser::Step::Invalid: return 0;
      case ResponseHeadParser::Step::Complete: {
        std::lock_guard lk(s->mu);
        s->complete_head_locked();
        if (s->wait == Wait::Head) s->queue_notify();
        if (s->multiplexed) s->driver->multiplexed_progress(*s);
        break;
      }
    }
  } catch (...) {
    return 0;
  }
  return n;
}

int TransferState::on_prereq(void* self, char*, char*, int, int) {
  TransferState* s = EasySlot::state_of(self);
  if (!s) return CURL_PREREQFUNC_OK;
  s->connected = true;
  // A reused connection was opened by another transfer; its notes come from its SSL object.
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(s->easy.get(), CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
    if (auto notes = tls_connection_notes(static_cast<SSL*>(info->internals))) s->tls = std::move(notes);
  }
  return CURL_PREREQFUNC_OK;
}

void TransferState::on_tls_context(CURL* easy, SSL_CTX* ctx) {
  auto notes = watch_tls_connection(ctx);
  void* priv = nullptr;
  // Handles outside a loop (the TLS settings' own checks) carry no state.
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) != CURLE_OK) return;
  if (TransferState* s = EasySlot::state_of(priv)) s->tls = std::move(notes);
}

std::optional<TransportError> attach_callbacks(TransferState& state) {
  CURL* h = state.easy.get();
  if (!h) return TransportError::builder("no request to send");
  state.easy.apply_headers();
  // The callbacks themselves are the handle's defaults (CurlEasyHandle::apply_defaults).
  state.easy.bind(&state);
  // curl reads a time-out of 0 as "none"; here it has already expired.
  const auto& t = state.easy.timeouts();
  if (t.total_ms == 0u || t.connect_ms == 0u) return TransportError::expired(t.total_ms != 0u);
  if (t.total_ms) state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*t.total_ms);
  return std::nullopt;
}

}  // namespace tessark
