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
  // Puts back every option one request sets (method, body, headers, name pins, total time-out,
  // callbacks' data, PIPEWAIT) to what a handle has before its first request; what a client
  // configured stays. Nothing it leaves points at memory of the finished request.
  static void clear_request_options(CURL* easy);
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

  CurlEasyHandle(CurlEasyHandle&& other) noexcept;
  CurlEasyHandle& operator=(CurlEasyHandle&& other) noexcept;
  CurlEasyHandle(const CurlEasyHandle&) = delete;
  CurlEasyHandle& operator=(const CurlEasyHandle&) = delete;
  ~CurlEasyHandle();

  CURL* get() const { return easy_; }

  // CURLOPT_URL, unless the handle has it already (a pooled handle keeps its last request's URL,
  // and clients send to the same few URLs again and again).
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
  void set_connect_timeout_ms(uint64_t ms);
  const TransferTimeouts& timeouts() const { return timeouts_; }
  // Points the handle at the header list built so far; the driver calls it once, at start.
  void apply_headers();
  // Owned until the handle and all its duplicates are gone.
  void keep(curl_slist* list);
  void keep(std::shared_ptr<const void> object);

 private:
  explicit CurlEasyHandle(CURL* easy) : easy_(easy) {}
  // curl_slist_append walks the whole list on every call; the tail is kept so that building a
  // list stays linear in its length.
  bool append_line(const char* line);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* headers_tail_ = nullptr;
  TransferTimeouts timeouts_;
  bool finished_ = false;
  bool socket_hooks_ = false;
  std::string url_;  // what CURLOPT_URL was last set to; empty for none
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
  // A configured one comes with the URL it was last given (`url`); a reset one has none.
  CURL* take(bool configured, std::string* url);
  // Keeps `easy`, cleared of its request's options when `finished` and reset otherwise; cleans it
  // up when the pool is full. No multi may hold it. `url` is what its CURLOPT_URL holds.
  void give(CURL* easy, bool finished, std::string&& url);
  size_t size() const;
  size_t configured_size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  struct Configured {
    CURL* easy;
    std::string url;
  };
  std::vector<Configured> configured_;  // guarded by mu_
  std::vector<CURL*> reset_;            // guarded by mu_
};

}  // namespace tessark
