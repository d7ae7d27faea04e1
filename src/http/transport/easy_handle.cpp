#include "http/transport/easy_handle.h"

#include <algorithm>
#include <climits>

#include "core/saturating.h"
#include "http/transport/transfer_state.h"

namespace tessark {
namespace {

// Far beyond any deadline, and still safe for curl's own clock arithmetic.
constexpr uint64_t kCapMs = 100ull * 365 * 24 * 3600 * 1000;
constexpr size_t kMaxKeptLine = 16 * 1024;

void global_init() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)done;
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
  // The same for every transfer, so set once per handle rather than per request (curl parses the
  // protocol lists each time).
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferState::on_write);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferState::on_prereq);
  return rc;
}

uint8_t CurlEasyHandle::clear_request_options(CURL* easy, uint8_t set) {
  // POSTFIELDS makes the method POST, even when cleared; HTTPGET then makes it GET again and takes
  // back a NOBODY, which leaves the method state of a fresh handle.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  if (set & kHeaderList) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  if (set & kNamePins) curl_easy_setopt(easy, CURLOPT_RESOLVE, nullptr);
  if (set & kTotalTimeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 0L);
  return set & kNoPipewait;
}

void CurlEasyHandle::bind(TransferState* state) {
  if (slot_) {
    slot_->state = state;
    return;
  }
  slot_ = new EasySlot{state};
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, slot_);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, slot_);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, slot_);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, slot_);
}

std::optional<CurlEasyHandle> CurlEasyHandle::from_pool(const std::shared_ptr<CurlEasyPool>& pool, bool configured) {
  std::string url;
  EasySlot* slot = nullptr;
  uint8_t set = 0;
  CURL* easy = pool ? pool->take(configured, &url, &slot, &set) : nullptr;
  // Made where it is returned: a handle is a large object to move.
  std::optional<CurlEasyHandle> out;
  if (!easy) return out;
  CurlEasyHandle& h = out.emplace(Key(), easy);
  h.slot_ = slot;
  h.set_ = set;
  h.url_ = std::move(url);
  h.pool_ = pool;
  h.socket_hooks_ = configured;
  return out;
}

void CurlEasyHandle::adopt_template_state(const CurlEasyHandle& templ) {
  if (templ.timeouts_.connect_ms) set_connect_timeout_ms(*templ.timeouts_.connect_ms);
  if (templ.timeouts_.total_ms) set_timeout_ms(*templ.timeouts_.total_ms);
  timeouts_ = templ.timeouts_;
  kept_.insert(kept_.end(), templ.kept_.begin(), templ.kept_.end());
  shared_kept_ = templ.shared_kept_;
}

void CurlEasyHandle::share_kept() {
  if (kept_.empty()) return;
  auto all = std::make_shared<std::vector<std::shared_ptr<const void>>>(std::move(kept_));
  kept_.clear();
  if (shared_kept_) all->push_back(std::move(shared_kept_));
  shared_kept_ = std::move(all);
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
  h.set_ = static_cast<uint8_t>((set_ & ~kHeaderList) | (h.headers_ ? kHeaderList : 0));
  h.url_ = url_;  // the copy has the same URL option
  h.kept_ = kept_;
  h.shared_kept_ = shared_kept_;
  return h;
}

CurlEasyHandle::CurlEasyHandle(CurlEasyHandle&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      set_(other.set_),
      headers_(std::exchange(other.headers_, nullptr)),
      headers_tail_(std::exchange(other.headers_tail_, nullptr)),
      timeouts_(other.timeouts_),
      finished_(other.finished_),
      socket_hooks_(other.socket_hooks_),
      url_(std::move(other.url_)),
      kept_(std::move(other.kept_)),
      shared_kept_(std::move(other.shared_kept_)),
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
    if (pool_) {
      pool_->give(easy_, finished_, std::move(url_), slot_, set_);
    } else {
      curl_easy_cleanup(easy_);
      delete slot_;
    }
  }
  if (headers_) curl_slist_free_all(headers_);
}

// ---- CurlEasyPool

CurlEasyPool::~CurlEasyPool() {
  for (const Configured& c : configured_) {
    curl_easy_cleanup(c.easy);
    delete c.slot;
  }
  for (CURL* easy : reset_) curl_easy_cleanup(easy);
}

CURL* CurlEasyPool::take(bool configured, std::string* url, EasySlot** slot, uint8_t* set) {
  std::lock_guard lk(mu_);
  if (!configured) {
    if (reset_.empty()) return nullptr;
    CURL* easy = reset_.back();
    reset_.pop_back();
    return easy;
  }
  if (configured_.empty()) return nullptr;
  Configured& last = configured_.back();
  CURL* easy = last.easy;
  *url = std::move(last.url);
  *slot = last.slot;
  *set = last.set;
  configured_.pop_back();
  return easy;
}

void CurlEasyPool::give(CURL* easy, bool finished, std::string&& url, EasySlot* slot, uint8_t set) {
  if (finished) {
    set = CurlEasyHandle::clear_request_options(easy, set);
    if (slot) slot->state = nullptr;
  } else {
    // Every option goes, the slot's pointers too: a reset handle is bound again when taken.
    curl_easy_reset(easy);
    delete std::exchange(slot, nullptr);
  }
  {
    std::lock_guard lk(mu_);
    if (configured_.size() + reset_.size() < capacity_) {
      if (finished) configured_.push_back({easy, std::move(url), slot, set});
      else reset_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
  delete slot;
}

size_t CurlEasyPool::size() const {
  std::lock_guard lk(mu_);
  return configured_.size() + reset_.size();
}

size_t CurlEasyPool::configured_size() const {
  std::lock_guard lk(mu_);
  return configured_.size();
}

void CurlEasyHandle::set_url(const std::string& url) {
  // curl copies the text it is given; equal text needs no new copy.
  if (!url_.empty() && url_ == url) return;
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  url_ = url;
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
    set_ &= static_cast<uint8_t>(~kTotalTimeout);
    return;
  }
  timeouts_.total_ms = ms;
  // 0 never reaches curl: start() fails the transfer at once.
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  set_ |= kTotalTimeout;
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

void CurlEasyHandle::apply_headers() {
  // A handle without a list keeps none from its last request (clear_request_options).
  if (!headers_ && !(set_ & kHeaderList)) return;
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  set_ = static_cast<uint8_t>(headers_ ? set_ | kHeaderList : set_ & ~kHeaderList);
}

void CurlEasyHandle::set_pipewait(bool wait) {
  if (wait == !(set_ & kNoPipewait)) return;
  curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, wait ? 1L : 0L);
  set_ = static_cast<uint8_t>(wait ? set_ & ~kNoPipewait : set_ | kNoPipewait);
}

void CurlEasyHandle::set_name_pins(curl_slist* list) {
  curl_easy_setopt(easy_, CURLOPT_RESOLVE, list);
  keep(list);
  set_ |= kNamePins;
}

}  // namespace tessark
