#include "http/transport/transfer.h"

#include <algorithm>
#include <climits>

#include <openssl/x509.h>

#include "core/saturating.h"
#include "core/text.h"
#include "http/transport/tls_watch.h"

namespace tessark {
namespace {

// Far beyond any deadline, and still safe for curl's own clock arithmetic.
constexpr uint64_t kCapMs = 100ull * 365 * 24 * 3600 * 1000;
// Reserving for a declared length beyond this waits for the bytes to arrive instead.
constexpr curl_off_t kMaxReserve = 64ll * 1024 * 1024;
// The blocks of a collected body of unknown length grow with it, between these sizes.
constexpr size_t kMinBlock = 1 << 20;
constexpr size_t kMaxBlock = 8 << 20;
constexpr size_t kHeadersReserved = 16;
constexpr size_t kMaxKeptLine = 16 * 1024;

void global_init() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)done;
}

HttpVersion parse_version(std::string_view v) {
  if (v == "HTTP/1.1") return HttpVersion::Http11;
  if (v == "HTTP/2" || v == "HTTP/2.0") return HttpVersion::Http2;
  if (v == "HTTP/1.0") return HttpVersion::Http10;
  if (v == "HTTP/3" || v == "HTTP/3.0") return HttpVersion::Http3;
  return HttpVersion::Unknown;
}

// A Content-Length value: one number, or a list that repeats one number; nullopt otherwise.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  std::optional<uint64_t> out;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = text::trim(value.substr(0, comma), text::kBlanks);
    if (item.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<uint64_t>(c - '0');
      if (n > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;  // beyond curl_off_t
      n = n * 10 + digit;
    }
    if (out && *out != n) return std::nullopt;
    out = n;
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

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

// ---- CurlEasyHandle

Result<CurlEasyHandle> CurlEasyHandle::create() {
  global_init();
  CURL* easy = curl_easy_init();
  if (!easy) return fail(TessarkError::internal("curl_easy_init failed"));
  if (apply_defaults(easy) != CURLE_OK) {
    curl_easy_cleanup(easy);
    return fail(TessarkError::internal("curl refused the default options"));
  }
  return CurlEasyHandle(easy);
}

CURLcode CurlEasyHandle::apply_defaults(CURL* easy) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return rc;
}

void CurlEasyHandle::clear_request_options(CURL* easy) {
  // POSTFIELDS makes the method POST, even when cleared; HTTPGET then makes it GET again and takes
  // back a NOBODY, which leaves the method state of a fresh handle.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
}

std::optional<CurlEasyHandle> CurlEasyHandle::from_pool(const std::shared_ptr<CurlEasyPool>& pool, bool configured) {
  CURL* easy = pool ? pool->take(configured) : nullptr;
  if (!easy) return std::nullopt;
  CurlEasyHandle h(easy);
  h.pool_ = pool;
  return h;
}

void CurlEasyHandle::adopt_template_state(const CurlEasyHandle& templ) {
  if (templ.timeouts_.connect_ms) set_connect_timeout_ms(*templ.timeouts_.connect_ms);
  if (templ.timeouts_.total_ms) set_timeout_ms(*templ.timeouts_.total_ms);
  timeouts_ = templ.timeouts_;
  kept_.insert(kept_.end(), templ.kept_.begin(), templ.kept_.end());
}

Result<CurlEasyHandle> CurlEasyHandle::duplicate() const {
  CURL* copy = easy_ ? curl_easy_duphandle(easy_) : nullptr;
  if (!copy) return fail(TessarkError::internal("curl_easy_duphandle failed"));
  CurlEasyHandle h(copy);
  for (curl_slist* l = headers_; l; l = l->next)
    if (!h.append_line(l->data)) return fail(TessarkError::internal("out of memory copying headers"));
  // The copy's option still points at our list until it is applied.
  curl_easy_setopt(copy, CURLOPT_HTTPHEADER, h.headers_);
  h.timeouts_ = timeouts_;
  h.kept_ = kept_;
  return h;
}

CurlEasyHandle::CurlEasyHandle(CurlEasyHandle&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      headers_(std::exchange(other.headers_, nullptr)),
      headers_tail_(std::exchange(other.headers_tail_, nullptr)),
      timeouts_(other.timeouts_),
      finished_(other.finished_),
      kept_(std::move(other.kept_)),
      pool_(std::move(other.pool_)) {}

CurlEasyHandle& CurlEasyHandle::operator=(CurlEasyHandle&& other) noexcept {
  if (this != &other) {
    this->~CurlEasyHandle();
    new (this) CurlEasyHandle(std::move(other));
  }
  return *this;
}

CurlEasyHandle::~CurlEasyHandle() {
  // Cleared (or cleaned up) before the header list and the kept objects its options point at go.
  if (easy_) {
    if (pool_) pool_->give(easy_, finished_);
    else curl_easy_cleanup(easy_);
  }
  if (headers_) curl_slist_free_all(headers_);
}

// ---- CurlEasyPool

CurlEasyPool::~CurlEasyPool() {
  for (CURL* easy : configured_) curl_easy_cleanup(easy);
  for (CURL* easy : reset_) curl_easy_cleanup(easy);
}

CURL* CurlEasyPool::take(bool configured) {
  std::lock_guard lk(mu_);
  auto& list = configured ? configured_ : reset_;
  if (list.empty()) return nullptr;
  CURL* easy = list.back();
  list.pop_back();
  return easy;
}

void CurlEasyPool::give(CURL* easy, bool finished) {
  if (finished) CurlEasyHandle::clear_request_options(easy);
  else curl_easy_reset(easy);
  {
    std::lock_guard lk(mu_);
    if (configured_.size() + reset_.size() < capacity_) {
      (finished ? configured_ : reset_).push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

size_t CurlEasyPool::size() const {
  std::lock_guard lk(mu_);
  return configured_.size() + reset_.size();
}

size_t CurlEasyPool::configured_size() const {
  std::lock_guard lk(mu_);
  return configured_.size();
}

void CurlEasyHandle::set_body(std::string body) {
  auto owned = std::make_shared<const std::string>(std::move(body));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, owned->data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(owned->size()));
  kept_.push_back(std::move(owned));
}

void CurlEasyHandle::append_header(std::string_view name, std::string_view value) {
  // curl copies the line; this thread's buffer spares each header an allocation of its own.
  thread_local std::string line;
  line.clear();
  line.append(name);
  if (value.empty()) {
    line.push_back(';');  // "Name:" would delete the header
  } else {
    line.append(": ");
    line.append(value);
  }
  (void)append_line(line.c_str());
  if (line.capacity() > kMaxKeptLine) std::string().swap(line);  // a huge header is not kept
}

void CurlEasyHandle::remove_default_header(std::string_view name) {
  thread_local std::string line;
  line.assign(name);
  line.push_back(':');
  (void)append_line(line.c_str());
}

bool CurlEasyHandle::append_line(const char* line) {
  // A one-element list from curl itself, so curl_slist_free_all can free every node.
  curl_slist* node = curl_slist_append(nullptr, line);
  if (!node) return false;
  if (headers_tail_) headers_tail_->next = node;
  else headers_ = node;
  headers_tail_ = node;
  return true;
}

void CurlEasyHandle::set_timeout_ms(uint64_t ms) {
  if (ms >= kCapMs) {
    timeouts_.total_ms.reset();
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
    return;
  }
  timeouts_.total_ms = ms;
  // 0 never reaches curl: start() fails the transfer at once.
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
}

void CurlEasyHandle::set_connect_timeout_ms(uint64_t ms) {
  uint64_t capped = ms > kCapMs ? kCapMs : ms;
  timeouts_.connect_ms = capped;
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(capped));
}

void CurlEasyHandle::keep(curl_slist* list) {
  if (list) kept_.emplace_back(list, [](const void* p) { curl_slist_free_all(static_cast<curl_slist*>(const_cast<void*>(p))); });
}

void CurlEasyHandle::keep(std::shared_ptr<const void> object) { kept_.push_back(std::move(object)); }

void CurlEasyHandle::apply_headers() { curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_); }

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

TransferOutcome TransferState::take_locked(Wait w, bool* unpause) {
  TransferOutcome o;
  if (cancelled) {
    o.error = TransportError::cancelled();
    return o;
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
  return o;
}

TransferState::Delivery TransferState::take_ready_locked() {
  Delivery d;
  if (wait == Wait::None || !ready_locked(wait)) return d;
  Wait w = std::exchange(wait, Wait::None);
  d.node = detail::take_front_as<TransferOutcome>(waiter);
  // Withdrawn by its runtime on the way out: nobody is left to take the outcome.
  if (d.node) d.outcome = take_locked(w, &d.unpause);
  return d;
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
    d = take_ready_locked();
  }
  // Asked before handing over: a waiter resumed here may already have let go of the transfer.
  auto keep = shared_from_this();
  if (d.deliver(here)) driver->request_unpause(keep);
}

void TransferState::complete_head_locked() {
  if (building.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    building.status = static_cast<uint16_t>(code);
  }
  if (building.version == HttpVersion::Unknown) {
    long v = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &v);
    building.version = version_from_info(v);
  }
  multiplexed = building.version == HttpVersion::Http2;
  head = std::move(building);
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
    if (invalid_head) {
      error = TransportError::invalid_response(*invalid_head);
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
    d = take_ready_locked();
  }
  d.deliver(here);
}

void TransferState::fail(TransportError error) {
  Delivery d;
  {
    std::lock_guard lk(mu);
    if (!failure && !ended) failure = std::move(error);
    d = take_ready_locked();
  }
  d.deliver();
}

size_t TransferState::on_write(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* s = static_cast<TransferState*>(self);
  const size_t n = size * nmemb;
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
  auto* s = static_cast<TransferState*>(self);
  const size_t n = size * nmemb;
  // Trailers, after the head, are not part of it.
  if (s->head_complete) return n;
  std::string_view line(ptr, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    ResponseHead& b = s->building;
    if (line.starts_with("HTTP/")) {
      b = ResponseHead{};
      // Room for the usual head at once, rather than growing (and moving every header) four times.
      b.headers.reserve(kHeadersReserved);
      s->content_length.reset();
      auto sp = line.find(' ');
      b.version = parse_version(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        unsigned status = 0;
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + static_cast<unsigned>(line[i] - '0');
        b.status = static_cast<uint16_t>(status);
      }
    } else if (line.empty()) {
      if (b.status >= 100 && b.status < 200 && b.status != 101) {
        b = ResponseHead{};  // an interim answer; the real head follows
      } else if (b.status != 0) {
        std::lock_guard lk(s->mu);
        s->complete_head_locked();
        if (s->wait == Wait::Head) s->queue_notify();
        if (s->multiplexed) s->driver->multiplexed_progress(*s);
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!b.headers.empty()) {
        auto& v = b.headers.back().second;
        v.push_back(' ');
        v.append(text::trim(line, text::kBlanks));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string name = text::ascii_lower(line.substr(0, colon));
      std::string_view value = text::trim(line.substr(colon + 1), text::kBlanks);
      if (name == "content-length") {
        // curl would skip a length it cannot read and take the body up to the close as complete.
        auto length = parse_content_length(value);
        if (!length || (s->content_length && *s->content_length != *length)) {
          s->invalid_head = length ? "conflicting Content-Length values" : "invalid Content-Length";
          return 0;
        }
        s->content_length = length;
      }
      b.headers.emplace_back(std::move(name), std::string(value));
    }
  } catch (...) {
    return 0;
  }
  return n;
}

int TransferState::on_prereq(void* self, char*, char*, int, int) {
  auto* s = static_cast<TransferState*>(self);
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
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv)
    static_cast<TransferState*>(priv)->tls = std::move(notes);
}

std::optional<TransportError> attach_callbacks(TransferState& state) {
  CURL* h = state.easy.get();
  if (!h) return TransportError::builder("no request to send");
  state.easy.apply_headers();
  curl_easy_setopt(h, CURLOPT_PRIVATE, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferState::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TransferState::on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // curl reads a time-out of 0 as "none"; here it has already expired.
  const auto& t = state.easy.timeouts();
  if (t.total_ms == 0u || t.connect_ms == 0u) return TransportError::expired(t.total_ms != 0u);
  if (t.total_ms) state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*t.total_ms);
  return std::nullopt;
}

bool nudge_quiet_multiplexed(const std::vector<std::shared_ptr<TransferState>>& active) {
  bool again = false;
  // curl_easy_pause calls no callback of ours here (no held-back data: paused ones are skipped)
  // and removes no transfer, so `active` stays as it is.
  for (const auto& s : active) {
    if (!s->multiplexed) continue;
    auto& d = s->driver_side;
    if (std::exchange(d.progressed, false)) {
      d.nudged = false;
      again = true;
      continue;
    }
    if (std::exchange(d.nudged, true)) continue;
    bool held;
    {
      std::lock_guard lk(s->mu);
      held = s->paused || s->cancelled;
    }
    if (held) continue;
    // Pausing only the sending side leaves what arrives alone; both calls make the transfer due.
    curl_easy_pause(s->easy.get(), CURLPAUSE_SEND);
    curl_easy_pause(s->easy.get(), CURLPAUSE_CONT);
  }
  return again;
}

// ---- Transfer

Transfer::~Transfer() { cancel(); }

void Transfer::cancel() { cancel(*loop_, state_); }

void Transfer::cancel(TransferDriver& loop, const std::shared_ptr<TransferState>& state) {
  bool send;
  TransferState::Delivery d;
  {
    std::lock_guard lk(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    d = state->take_ready_locked();
    send = !state->released;
  }
  d.deliver();
  if (send) loop.request_cancel(state);
}

bool Transfer::try_take(Wait wait, TransferOutcome& out) {
  bool unpause = false;
  bool taken = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->wait != Wait::None) {
      out.error = TransportError::builder("another wait on this transfer is pending");
      return true;
    }
    if (wait == Wait::Body) unpause = state_->start_collecting_locked();
    if (state_->ready_locked(wait)) {
      out = state_->take_locked(wait, &unpause);
      taken = true;
    }
  }
  if (unpause) loop_->request_unpause(state_);
  return taken;
}

void Transfer::install(Wait wait, TransferState::WaitNode* node) {
  bool unpause = false;
  TransferOutcome ready;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->ready_locked(wait)) {
      state_->wait = wait;
      state_->waiter.push_back(node);
      return;
    }
    // Became ready since try_take looked.
    ready = state_->take_locked(wait, &unpause);
  }
  node->deliver({}, std::move(ready));
  if (unpause) loop_->request_unpause(state_);
}

asio::awaitable<TransferOutcome> Transfer::wait_for(Wait wait) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, TransferOutcome)>(
      [this, wait](auto handler) {
        auto* node = detail::make_unhooked_wait<TransferOutcome>(std::move(handler), state_, &state_->mu);
        if (!node) return;  // the waiter's runtime is gone
        // Cancelling the wait cancels the transfer; the hook may outlive this Transfer object.
        auto slot = asio::get_associated_cancellation_slot(node->handler());
        if (slot.is_connected()) {
          slot.assign([loop = std::weak_ptr<TransferDriver>(loop_), state = std::weak_ptr<TransferState>(state_)](
                          asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto l = loop.lock();
            auto s = state.lock();
            if (l && s) cancel(*l, s);
          });
        }
        install(wait, node);
      },
      asio::use_awaitable);
}

asio::awaitable<HeadResult> Transfer::head() {
  TransferOutcome o;
  if (!try_take(Wait::Head, o)) o = co_await wait_for(Wait::Head);
  if (o.error) co_return std::unexpected(std::move(*o.error));
  co_return std::move(o.head);
}

asio::awaitable<ChunkResult> Transfer::next_chunk() {
  TransferOutcome o;
  if (!try_take(Wait::Chunk, o)) o = co_await wait_for(Wait::Chunk);
  if (o.error) co_return std::unexpected(std::move(*o.error));
  if (o.end) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(o.data));
}

asio::awaitable<BodyResult> Transfer::collect() {
  TransferOutcome o;
  if (!try_take(Wait::Body, o)) o = co_await wait_for(Wait::Body);
  if (o.error) co_return std::unexpected(std::move(*o.error));
  if (o.blocks.empty()) co_return std::move(o.data);
  size_t size = o.data.size();
  for (const auto& b : o.blocks) size += b.size();
  std::string body;
  body.reserve(size);
  for (auto& b : o.blocks) {
    // Joining a large body takes a while, and the time-out covers the whole exchange.
    if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)
      co_return std::unexpected(TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Receiving, {}));
    body.append(b);
    std::string().swap(b);
  }
  body.append(o.data);
  co_return body;
}

}  // namespace tessark
