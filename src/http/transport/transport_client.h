#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "core/http_client_config.h"
#include "core/tessark_error.h"
#include "dns/dns_resolver.h"
#include "http/transport/curl_multi.h"
#include "http/transport/redirect_policy.h"
#include "http/transport/transfer.h"
#include "platform/system_proxy.h"

namespace tessark {

class TlsSettings;
class Runtime;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the transport sends it: method, URL, headers in order (names in lower case), body
// and time-out. Copies share the body, so every attempt of the retry layer sends the same bytes.
// Faults (a header that is no header) are not reported when they are made: they make the send fail.
class PreparedRequest {
 public:
  PreparedRequest(std::string_view method, std::string url) : method_(method), url_(std::move(url)) {}

  // Appends, never replaces. An invalid name or value makes the request unusable.
  void append_header(std::string_view name, std::string_view value);
  void set_body(std::string body) { body_ = std::make_shared<const std::string>(std::move(body)); }
  void set_body(std::shared_ptr<const std::string> body) { body_ = std::move(body); }
  // The whole exchange, redirects included; 0 expires at once. Not set: no limit.
  void set_timeout_ms(uint64_t ms) { timeout_ms_ = ms; }
  // Keeps curl from adding its own header of that name ("accept"), unless the request has one.
  void omit_default_header(std::string_view lower_name) { omitted_defaults_.emplace_back(lower_name); }
  // The caller will collect the final body whole: it is gathered from its first byte, never paused.
  void collect_body() { collect_body_ = true; }

  bool usable() const { return !error_.has_value(); }
  const std::optional<TransportError>& error() const { return error_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderList& headers() const { return headers_; }
  const std::shared_ptr<const std::string>& body() const { return body_; }
  std::optional<uint64_t> timeout_ms() const { return timeout_ms_; }

 private:
  friend class TransportClient;
  std::string method_;
  std::string url_;
  HeaderList headers_;
  std::shared_ptr<const std::string> body_;
  std::optional<uint64_t> timeout_ms_;
  std::optional<TransportError> error_;
  std::vector<std::string> omitted_defaults_;
  bool collect_body_ = false;
};

// A response whose head has arrived; the body is read from it chunk by chunk (the transfer pauses
// while the reader holds back) or whole. Dropping it abandons the rest of the body.
class TransportResponse {
 public:
  TransportResponse(ResponseHead&& head, std::string&& url, std::shared_ptr<Transfer>&& transfer)
      : head_(std::move(head)), url_(std::move(url)), transfer_(std::move(transfer)) {}

  uint16_t status() const { return head_.status; }
  HttpVersion version() const { return head_.version; }
  // As received: lower-case names, in arrival order, repeats kept.
  const ResponseHeaders& headers() const { return head_.headers; }
  // The last value of that name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // Hands the headers over; headers() is empty afterwards.
  ResponseHeaders take_headers() { return std::exchange(head_.headers, {}); }
  // The URL that answered, after redirects.
  const std::string& url() const { return url_; }

  // A body chunk, or nullopt at its end. The request's time-out still runs.
  asio::awaitable<ChunkResult> next_chunk() { return transfer_->next_chunk(); }
  asio::awaitable<BodyResult> collect() { return transfer_->collect(); }
  // The rest of the body when it has all come; nullopt when it has to be waited for (collect).
  std::optional<BodyResult> try_collect() { return transfer_->try_collect(); }
  void cancel() { transfer_->cancel(); }
  // Done with it: a short body is read to its end so the connection returns to the pool, anything
  // else is dropped with its connection.
  asio::awaitable<void> discard();

 private:
  ResponseHead head_;
  std::string url_;
  std::shared_ptr<Transfer> transfer_;
};

using SendResult = std::expected<TransportResponse, TransportError>;

// Where the proxy of a transfer comes from.
struct ProxySetup {
  enum class Source : uint8_t {
    Environment,  // no proxy section: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY as read at build
    Direct,       // no proxy at all
    Fixed,        // one proxy for every scheme
  };
  Source source = Source::Environment;
  std::string url;                           // Fixed
  std::optional<ProxyAuth> auth;             // Fixed
  std::string no_proxy;                      // Fixed: the bypass list, comma-joined
  std::optional<SystemProxyTable> environment;  // Environment: nothing when no variable is set

  // Rules of the configuration's proxy section; `lookup` reads the environment when there is none.
  static Result<ProxySetup> from_config(const std::optional<ProxyConfig>& config, const EnvironmentLookup& lookup);
  // The proxy for request URLs of that scheme, or nothing; curl applies the bypass list to it.
  std::optional<std::string> proxy_for(std::string_view scheme) const;
  std::string bypass_list() const;
};

// Whether `host` is reached directly under a comma-separated bypass list: "*" matches every host;
// an entry matches the host itself and its subdomains (a leading "." is ignored). Ports are not compared.
bool host_bypasses_proxy(std::string_view host, std::string_view list);

// The HTTP client of one transport: a curl multi per runtime it runs on, each with its connection
// pool and easy handles, and the per-client curl settings (TLS, proxy, time-outs, keep-alive),
// prepared once in a template handle that a request's handle is copied from when its multi has none
// kept. Follows redirects itself so that every hop gets the name-lookup hook, the
// remaining time-out and the credential rules.
class TransportClient {
 public:
  struct Options {
    uint64_t connect_timeout_ms = 10000;
    PoolConfig pool;
    std::shared_ptr<const TlsSettings> tls;
    std::shared_ptr<DnsResolver> resolver;
    ProxySetup proxy;
    RedirectPolicy redirect;
    std::optional<std::string> authorization;  // the client-wide "authorization" value
    long max_connects = 0;                      // CURLMOPT_MAXCONNECTS; 0: curl's default
    // Requests started off a runtime of one thread go to the transfer runtimes round in turn,
    // rather than all to the one this client picked first (many unrelated users of one client).
    bool spread_transfers = false;
  };

  static Result<std::shared_ptr<TransportClient>> create(Options options);
  ~TransportClient();

  // One attempt: the request and the redirects it is sent on. A 3xx that is not followed is a response.
  // The caller keeps the client alive until the returned task has finished.
  asio::awaitable<SendResult> send(PreparedRequest request) const;

  const Options& options() const { return options_; }

 private:
  struct Hop;
  using NameList = std::vector<std::pair<std::string, long>>;
  struct Trip;      // one request across its hops
  struct HopStart;  // a hop's handle on its multi, before its transfer starts
  // The checks of send, the URL parsed; the request's parts move into the trip.
  std::expected<Trip, TransportError> begin_trip(PreparedRequest& request) const;
  std::expected<HopStart, TransportError> start_hop(const Trip& trip) const;
  std::shared_ptr<Transfer> launch(const Trip& trip, HopStart& start) const;
  // The answer of a hop, or nothing when its redirect is followed (trip.next then says where).
  asio::awaitable<SendResult> run_trip(std::expected<Trip, TransportError> trip) const;
  // One hop: its answer, or nothing when its redirect was followed (and its body drained).
  asio::awaitable<std::optional<SendResult>> run_hop(Trip& trip) const;
  std::optional<SendResult> after_head(Trip& trip, CURL* raw, std::shared_ptr<Transfer>& transfer,
                                       HeadResult& head) const;
  TransportClient(Options options, CurlEasyHandle templ);
  // The client's options on a handle that has curl's defaults and ours (CurlEasyHandle::create).
  static CURLcode configure(CURL* easy, const Options& options);
  // A handle configured like the template, from `multi`'s pool: a reused one, else a duplicate.
  std::expected<CurlEasyHandle, TransportError> fresh_handle(CurlMulti& multi) const;
  // The multi a request from the calling thread runs on: on a single-threaded runtime that
  // runtime's own, elsewhere one on a transfer runtime. One per runtime for this client.
  std::expected<std::shared_ptr<CurlMulti>, TransportError> driver() const;
  Result<std::shared_ptr<CurlMulti>> multi_for(asio::io_context& ctx) const;
  std::expected<CurlEasyHandle, TransportError> prepare(CurlMulti& multi, const Hop& hop, const RequestUrl& url,
                                                        const std::optional<std::string>& proxy) const;
  // The names curl would look up for this hop: the proxy's, and the host's unless the proxy does that.
  NameList names_to_resolve(const RequestUrl& url, const std::optional<std::string>& proxy) const;
  // The lookup where it needs no wait (IP literals, names the resolver knows), set on the handle;
  // else the names still to look up.
  NameList resolve_known(CurlEasyHandle& easy, const RequestUrl& url, const std::optional<std::string>& proxy) const;
  // Looks `names` up and sets them on the handle. The lookup counts as connecting: it ends at the
  // connect time-out or at `deadline`, whichever comes first, and what it took comes off the
  // handle's connect time-out.
  asio::awaitable<std::expected<void, TransportError>> resolve_names(
      CurlEasyHandle& easy, NameList names, std::optional<std::chrono::steady_clock::time_point> deadline) const;

  Options options_;
  CurlEasyHandle template_;
  const uint64_t serial_;  // unique in the process
  mutable std::mutex drivers_mu_;
  mutable std::vector<std::shared_ptr<CurlMulti>> multis_;  // one per runtime; guarded by drivers_mu_
  mutable Runtime* foreign_home_ = nullptr;                  // guarded by drivers_mu_
};

}  // namespace tessark
