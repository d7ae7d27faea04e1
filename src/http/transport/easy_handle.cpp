#include "http/transport/easy_handle.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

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

// The line curl would write for CURLOPT_ACCEPT_ENCODING "", at the end of every header list:
// curl formats its own one byte at a time, twice, for every request, and a line of the list it
// copies once. It leaves its own out when a list has one, and decodes what comes back either way.
curl_slist* accept_encoding_line() {
  static curl_slist* const line = [] {
    static char text[64] = "Accept-Encoding: ";
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const auto add = [](const char* name) {
      if (text[std::strlen(text) - 1] != ' ') std::strcat(text, ", ");
      std::strcat(text, name);
    };
    if (info->features & CURL_VERSION_LIBZ) {
      add("deflate");
      add("gzip");
    }
    if (info->features & CURL_VERSION_BROTLI) add("br");
    if (info->features & CURL_VERSION_ZSTD) add("zstd");
    if (text[std::strlen(text) - 1] == ' ') add("identity");
    static curl_slist node{text, nullptr};
    return &node;
  }();
  return line;
}

// As curl tells whether a list has a header of its own (Curl_checkheaders): a removal counts.
bool names_accept_encoding(const curl_slist* list) {
  constexpr std::string_view kName = "accept-encoding";
  for (; list; list = list->next) {
    const char* d = list->data;
    if (strncasecmp(d, kName.data(), kName.size()) == 0 && (d[kName.size()] == ':' || d[kName.size()] == ';'))
      return true;
  }
  return false;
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
  return set & (kNoPipewait | kAcceptLineOnly);
}

EasySlot& CurlEasyHandle::slot() {
  if (slot_) return *slot_;
  slot_ = new EasySlot;
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, slot_);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, slot_);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, slot_);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, slot_);
  return *slot_;
}

void CurlEasyHandle::bind(TransferState* state) { slot().state = state; }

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
  for (curl_slist* l = headers_; l && l != accept_encoding_line(); l = l->next)
    if (!h.append_line(l->data)) return fail(TessarkError::internal("out of memory copying headers"));
  // The copy's options still point at our list and our parsed URL, which go with this handle.
  curl_easy_setopt(copy, CURLOPT_HTTPHEADER, h.headers_);
  if (slot_ && slot_->url) {
    curl_easy_setopt(copy, CURLOPT_CURLU, nullptr);
    if (!url_.empty()) curl_easy_setopt(copy, CURLOPT_URL, url_.c_str());
  }
  h.timeouts_ = timeouts_;
  h.set_ = static_cast<uint8_t>((set_ & ~(kHeaderList | kAcceptLineOnly)) | (h.headers_ ? kHeaderList : 0));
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
  if (headers_) {
    headers_tail_->next = nullptr;  // the shared line is not ours to free
    curl_slist_free_all(headers_);
  }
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
  EasySlot& s = slot();
  if (!s.url) s.url = curl_url();
  // The flags curl parses CURLOPT_URL with.
  if (s.url && curl_url_set(s.url, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // A URL text set before would still be the first transfer's effective URL.
    curl_easy_setopt(easy_, CURLOPT_URL, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CURLU, s.url);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  }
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
  curl_slist* const line = accept_encoding_line();
  curl_slist* list = headers_;
  if (!names_accept_encoding(headers_)) {
    if (headers_tail_) headers_tail_->next = line;
    else list = line;
  }
  if (list == line) {
    // A pooled handle that points at the line alone still does (clear_request_options).
    if (set_ & kAcceptLineOnly) return;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, line);
    set_ = static_cast<uint8_t>((set_ & ~kHeaderList) | kAcceptLineOnly);
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  set_ = static_cast<uint8_t>((set_ | kHeaderList) & ~kAcceptLineOnly);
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
