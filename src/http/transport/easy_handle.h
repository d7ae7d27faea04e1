#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "core/tessark_error.h"
#include "http/transport/transport_error.h"

namespace tessark {

class CurlEasyPool;
class TransferState;

// What curl hands the callbacks of one easy handle (and its private pointer): the same for the
// handle's whole life, so that a request points it at its state instead of setting four options
// and clearing them again when it ends.
struct EasySlot {
  TransferState* state = nullptr;
  // The handle's URL, parsed once: curl copies a parsed URL for each transfer, where it would
  // parse a URL's text again. Null until the first URL; curl's CURLU option may point at it.
  CURLU* url = nullptr;
  ~EasySlot() { curl_url_cleanup(url); }
  // From curl's private pointer or a callback's data: the state, or none outside a transfer.
  static TransferState* state_of(void* slot) { return slot ? static_cast<EasySlot*>(slot)->state : nullptr; }
};

// A curl easy handle with the data its options point at (body, header lists, anything an
// option's callback needs), so that all of it lives exactly as long as the transfer.
class CurlEasyHandle {
 public:
  // A fresh handle with the engine's defaults: content decoding (gzip, deflate, br), no signals,
  // HTTP and HTTPS only, waiting for a multiplexed connection rather than opening another.
  static Result<CurlEasyHandle> create();
  // A copy of every option. The header list is copied; the body and kept objects are shared.
  Result<CurlEasyHandle> duplicate() const;
  // Sets the defaults create() gives on a handle that has none (a fresh or reset one).
  static CURLcode apply_defaults(CURL* easy);
  // Request options that a handle may have away from what it has before its first request, as far
  // as they were set through this wrapper: a pooled handle puts back only those.
  // kAcceptLineOnly: the header list is the one shared Accept-Encoding line, which outlives every
  // handle and so stays when the handle is pooled.
  enum RequestOptions : uint8_t { kHeaderList = 1, kNamePins = 2, kTotalTimeout = 4, kNoPipewait = 8, kAcceptLineOnly = 16 };
  // Puts back every option one request sets (method and body always; header list, name pins and
  // total time-out as `set` says) to what a handle has before its first request; what a client
  // configured stays, and so do the callbacks' data, which are the handle's slot. Nothing it leaves
  // points at memory of the finished request. PIPEWAIT stays as it is, each request sets its own:
  // what is left of `set` comes back.
  static uint8_t clear_request_options(CURL* easy, uint8_t set);
  // Takes a handle from `pool` when one is there, else nullopt: one still configured by the client
  // that pooled it (`configured`), or a reset one. The handle goes back to the pool when this
  // wrapper is destroyed.
  static std::optional<CurlEasyHandle> from_pool(const std::shared_ptr<CurlEasyPool>& pool, bool configured);
  // Gives the handle back to `pool` rather than cleaning it up when this wrapper is destroyed.
  void return_to(std::shared_ptr<CurlEasyPool> pool) { pool_ = std::move(pool); }
  // Owns what the template keeps and takes its time-outs: a reused handle then matches a duplicate.
  void adopt_template_state(const CurlEasyHandle& templ);
  // Makes what the handle keeps so far one shared object: handles that adopt it, one per request,
  // then take a single reference.
  void share_kept();
  // The transfer ran to its end: curl holds nothing of it, so the handle may serve the next request
  // with its options kept (only the request's own are cleared).
  void mark_finished() { finished_ = true; }
  // Whether the handle still has the socket hooks of the multi whose pool it came from: one that
  // ran to its end there keeps them (they are not request options).
  bool has_socket_hooks() const { return socket_hooks_; }
  void set_socket_hooks() { socket_hooks_ = true; }

  // For the handle's own makers only (the key cannot be named elsewhere): public so that one can be
  // made in place, in an optional.
  struct Key {
   private:
    friend class CurlEasyHandle;
    Key() = default;
  };
  CurlEasyHandle(Key, CURL* easy) : easy_(easy) {}

  CurlEasyHandle(CurlEasyHandle&& other) noexcept;
  CurlEasyHandle& operator=(CurlEasyHandle&& other) noexcept;
  CurlEasyHandle(const CurlEasyHandle&) = delete;
  CurlEasyHandle& operator=(const CurlEasyHandle&) = delete;
  ~CurlEasyHandle();

  CURL* get() const { return easy_; }

  // Points the callbacks and curl's private pointer at `state` through the handle's slot (set as
  // their data once per handle).
  void bind(TransferState* state);

  // The URL (CURLOPT_CURLU, parsed into the slot), unless the handle has it already (a pooled handle
  // keeps its last request's URL, and clients send to the same few URLs again and again). A URL
  // curl's parser refuses goes as text, so that the transfer fails as curl says.
  void set_url(const std::string& url);

  // The request body, sent from this buffer without a copy (POSTFIELDS, which also makes the
  // method POST unless CUSTOMREQUEST says otherwise). curl then adds its own form Content-Type and
  // "Expect: 100-continue"; remove_default_header suppresses them.
  void set_body(std::string body);
  // "Name: value"; an empty value is sent as an empty header, not as a removal.
  void append_header(std::string_view name, std::string_view value);
  // Stops curl from sending its own header of that name.
  void remove_default_header(std::string_view name);
  // 0 means "expires at once" (curl would read it as "none"); very large values mean no limit.
  void set_timeout_ms(uint64_t ms);
  // Whether a transfer waits for a connection that may turn out multiplexed rather than open
  // another (the default).
  void set_pipewait(bool wait);
  // CURLOPT_RESOLVE, owned until the handle is gone.
  void set_name_pins(curl_slist* list);
  void set_connect_timeout_ms(uint64_t ms);
  const TransferTimeouts& timeouts() const { return timeouts_; }
  // Points the handle at the header list built so far, with curl's own Accept-Encoding line at its
  // end unless the list names that header; the driver calls it once, at start.
  void apply_headers();
  // Owned until the handle and all its duplicates are gone.
  void keep(curl_slist* list);
  void keep(std::shared_ptr<const void> object);

 private:
  explicit CurlEasyHandle(CURL* easy) : easy_(easy) {}
  // The slot, made with the options that point at it when the handle has none yet.
  EasySlot& slot();
  // curl_slist_append walks the whole list on every call; the tail is kept so that building a
  // list stays linear in its length.
  bool append_line(const char* line);

  CURL* easy_ = nullptr;
  // Owned; lives as long as easy_, in the pool too. Made when first needed (a URL or a bind), so that
  // a handle with one has curl's options pointing at it (a reset drops both).
  EasySlot* slot_ = nullptr;
  uint8_t set_ = 0;  // RequestOptions
  curl_slist* headers_ = nullptr;
  curl_slist* headers_tail_ = nullptr;
  TransferTimeouts timeouts_;
  bool finished_ = false;
  bool socket_hooks_ = false;
  std::string url_;  // the URL last set; empty for none
  std::vector<std::shared_ptr<const void>> kept_;
  std::shared_ptr<const void> shared_kept_;
  std::shared_ptr<CurlEasyPool> pool_;
};

// Easy handles of finished transfers, kept for the next request of the same client instead of a
// curl_easy_duphandle and a curl_easy_cleanup per request. One pool serves one client. A handle whose
// transfer ran to its end keeps the client's options and loses only its request's
// (CurlEasyHandle::clear_request_options): the next request skips a reset and the client's options,
// a good part of what a small request costs. Any other (failed, cancelled, never started) is reset
// (curl_easy_reset: every option back to its default) and configured again when taken. Buffers
// stay; connections and the DNS cache belong to the multi, not the handle, so reuse changes nothing
// there. Any thread.
class CurlEasyPool {
 public:
  explicit CurlEasyPool(size_t capacity) : capacity_(capacity) {}
  CurlEasyPool(const CurlEasyPool&) = delete;
  CurlEasyPool& operator=(const CurlEasyPool&) = delete;
  ~CurlEasyPool();

  // A handle as the client configured it (`configured`) or a reset one; nullptr when none is kept.
  // A configured one comes with the URL it was last given (`url`), its slot, which its options
  // point at (`slot`), and the request options it still has set; a reset one has none of them.
  CURL* take(bool configured, std::string* url, EasySlot** slot, uint8_t* set);
  // Keeps `easy`, cleared of its request's options when `finished` and reset otherwise; cleans it
  // up when the pool is full. No multi may hold it. `url` is what its CURLOPT_URL holds; `slot`
  // (owned, perhaps null) what its callbacks' data point at; `set` its RequestOptions.
  void give(CURL* easy, bool finished, std::string&& url, EasySlot* slot, uint8_t set);
  size_t size() const;
  size_t configured_size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  struct Configured {
    CURL* easy;
    std::string url;
    EasySlot* slot;
    uint8_t set;
  };
  std::vector<Configured> configured_;  // guarded by mu_
  std::vector<CURL*> reset_;            // guarded by mu_
};

}  // namespace tessark
