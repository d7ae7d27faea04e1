#include "http/transport/transport_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "core/saturating.h"
#include "core/text.h"
#include "http/transport/request_headers.h"
#include "http/transport/tls_settings.h"
#include "runtime/runtime.h"
#include "runtime/runtime_pool.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace {

// A redirect or retried answer whose declared body is at most this long is read to its end, so its
// connection stays in the pool; a longer or unknown one is dropped with its connection.
constexpr uint64_t kDrainLimit = 16 * 1024;
constexpr uint64_t kDrainWaitMs = 1000;
// Linux refuses keep-alive times above this many seconds.
constexpr uint64_t kMaxKeepAliveSecs = 32767;

long clamp_long(uint64_t v, long max = LONG_MAX) { return v > static_cast<uint64_t>(max) ? max : static_cast<long>(v); }

// curl 7.88 has no CURLOPT_TCP_KEEPCNT; the probe count is set on the socket itself.
int set_keepalive_probes(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    int probes = 3;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(std::string_view host) {
  asio::error_code ec;
  (void)asio::ip::make_address(std::string(unbracket(host)), ec);
  return !ec;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ProxyEndpoint {
  std::string scheme;
  std::string host;
  long port = 0;
};

// Parsed as curl parses CURLOPT_PROXY: a text without a scheme is an HTTP proxy.
std::expected<ProxyEndpoint, std::string> parse_proxy_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  auto get = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  ProxyEndpoint p;
  p.scheme = text::ascii_lower(get(CURLUPART_SCHEME).value_or("http"));
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks4" && p.scheme != "socks4a" &&
      p.scheme != "socks5" && p.scheme != "socks5h")
    return std::unexpected("unsupported proxy scheme \"" + p.scheme + "\"");
  p.host = get(CURLUPART_HOST).value_or("");
  if (p.host.empty()) return std::unexpected("proxy URL has no host");
  auto port = get(CURLUPART_PORT);
  // curl's own default for a proxy that names no port.
  p.port = port ? std::strtol(port->c_str(), nullptr, 10) : (p.scheme == "https" ? 443 : 1080);
  return p;
}

// Hosts are handed to the resolver, and proxies resolve them themselves, as curl does.
bool proxy_resolves_names(std::string_view scheme) { return scheme != "socks4" && scheme != "socks5"; }

uint64_t remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<uint64_t>(ms);
}

std::optional<uint64_t> declared_length(const ResponseHead& head) {
  auto value = head.headers.first("content-length");
  if (!value) return std::nullopt;
  uint64_t n = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (error != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return n;
}

const std::string* find_header(const HeaderList& headers, std::string_view lower_name) {
  const std::string* found = nullptr;
  for (const auto& [name, value] : headers)
    if (name == lower_name) found = &value;
  return found;
}

void erase_headers(HeaderList& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& h) {
    for (auto n : names)
      if (h.first == n) return true;
    return false;
  });
}

// Clients send to the same few URLs again and again, and curl's URL parser is a good part of what
// a small request costs; the parse is a pure function of the text, so this thread's last is kept.
// The text is moved into the answer (`url`, filled where it goes) when the parser left it as it
// was. nullptr, or why the URL cannot be sent.
const std::string* parse_request_url(std::string& text, RequestUrl& url) {
  thread_local std::string last_text;
  thread_local std::optional<std::expected<RequestUrl, std::string>> last;
  if (!last || last_text != text) {
    last.reset();
    last_text = text;
    last = RequestUrl::parse(text);
  }
  const auto& known = *last;
  if (!known) return &known.error();
  url.scheme = known->scheme;
  url.host = known->host;
  url.port = known->port;
  // Not a conditional expression: its common type with the cached const text would copy both ways.
  if (known->url == text)
    url.url = std::move(text);
  else
    url.url = known->url;
  return nullptr;
}

// Reads a short body to its end so its connection is reused; drops anything else.
asio::awaitable<void> discard(std::shared_ptr<Transfer> transfer, ResponseHead head) {
  auto length = declared_length(head);
  if (length && *length <= kDrainLimit) {
    (void)co_await with_timeout_ms(transfer->collect(), kDrainWaitMs);
  }
  transfer->cancel();
}

bool defines_content(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

using NameList = std::vector<std::pair<std::string, long>>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The CURLOPT_RESOLVE entry "host:port:addr,addr" appended to `entries`.
void add_entry(SlistPtr& entries, const std::string& host, long port, const std::vector<asio::ip::address>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  bool first = true;
  for (const auto& a : addresses) {
    if (!first) entry += ',';
    first = false;
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  if (curl_slist* head = curl_slist_append(entries.get(), entry.c_str())) {
    (void)entries.release();
    entries.reset(head);
  }
}

// The entries when the resolver knows every name without waiting, else nullptr.
SlistPtr known_names(DnsResolver& resolver, const NameList& names) {
  SlistPtr entries;
  for (const auto& [host, port] : names) {
    auto addresses = resolver.known(host);
    if (!addresses || addresses->empty()) return nullptr;
    add_entry(entries, host, port, *addresses);
  }
  return entries;
}

// The entries for every name, or the first failure.
asio::awaitable<std::expected<SlistPtr, TransportError>> lookup_names(std::shared_ptr<DnsResolver> resolver,
                                                                      NameList names) {
  SlistPtr entries;
  for (const auto& [host, port] : names) {
    auto addresses = co_await resolver->resolve(host);
    std::string reason;
    if (!addresses) {
      // The resolver's whole error ("DNS resolution failed for {host}: {reason}") becomes the cause.
      reason = addresses.error().display();
    } else if (addresses->empty()) {
      reason = "no addresses found";
    }
    if (!reason.empty()) co_return std::unexpected(TransportError::name_lookup(std::move(reason)));
    add_entry(entries, host, port, *addresses);
  }
  co_return std::move(entries);
}

}  // namespace

// ---- PreparedRequest

void PreparedRequest::append_header(std::string_view name, std::string_view value) {
  if (error_) return;
  if (!is_header_name(name)) {
    error_ = TransportError::builder("invalid HTTP header name");
    return;
  }
  if (!is_header_value(value)) {
    error_ = TransportError::builder("failed to parse header value");
    return;
  }
  headers_.emplace_back(text::ascii_lower(name), std::string(value));
}

std::optional<std::string_view> TransportResponse::header(std::string_view lower_name) const {
  return head_.headers.last(lower_name);
}

asio::awaitable<void> TransportResponse::discard() { return tessark::discard(transfer_, head_); }

// ---- ProxySetup

bool host_bypasses_proxy(std::string_view host, std::string_view list) {
  host = unbracket(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = text::trim(list.substr(0, comma), text::kBlanks);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.remove_prefix(1);
    entry = unbracket(entry);
    if (entry.empty()) continue;
    if (text::ascii_iequals(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        text::ascii_iequals(host.substr(host.size() - entry.size()), entry))
      return true;
  }
  return false;
}

Result<ProxySetup> ProxySetup::from_config(const std::optional<ProxyConfig>& config, const EnvironmentLookup& lookup) {
  ProxySetup setup;
  if (!config) {
    setup.source = Source::Environment;
    if (auto table = read_environment_proxy(lookup); table) setup.environment = std::move(*table);
    return setup;
  }
  if (config->mode == ProxyMode::direct || (config->mode == ProxyMode::system && !config->url)) {
    setup.source = Source::Direct;
    return setup;
  }
  if (!config->url) return fail(TessarkError::invalid_config("proxy.url is required when proxy.mode is \"manual\""));
  std::string url = *config->url;
  if (auto sep = url.find("://"); sep == 6 && text::ascii_iequals(std::string_view(url).substr(0, 6), "socks5"))
    url = "socks5h://" + url.substr(sep + 3);
  if (auto parsed = parse_proxy_url(url); !parsed)
    return fail(TessarkError::invalid_config("invalid proxy URL: " + parsed.error()));
  setup.source = Source::Fixed;
  setup.url = std::move(url);
  setup.auth = config->auth;
  setup.no_proxy = join(config->no_proxy);
  return setup;
}

std::optional<std::string> ProxySetup::proxy_for(std::string_view scheme) const {
  switch (source) {
    case Source::Direct: return std::nullopt;
    case Source::Fixed: return url;
    case Source::Environment: {
      if (!environment) return std::nullopt;
      const auto& proxies = environment->proxies;
      if (auto it = proxies.find(std::string(scheme)); it != proxies.end()) return it->second;
      if (auto it = proxies.find("*"); it != proxies.end()) return it->second;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string ProxySetup::bypass_list() const {
  switch (source) {
    case Source::Fixed: return no_proxy;
    case Source::Environment: return environment ? join(environment->bypass) : std::string();
    case Source::Direct: return {};
  }
  return {};
}

// ---- TransportClient

struct TransportClient::Hop {
  std::string method;
  HeaderList headers;
  std::shared_ptr<const std::string> body;
  std::vector<std::string> omitted_defaults;
  bool client_authorization = true;  // off once a redirect left the first origin
};

CURLcode TransportClient::configure(CURL* h, const Options& options) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // curl keeps TLS sessions per easy handle and across a reset; a reused handle would resume the
  // session of an earlier request, with its checks, on a new connection. No handle ever resumes.
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_MAXAGE_CONN, clamp_long(options.pool.idle_timeout_secs));
  if (options.pool.max_idle_per_host == 0) set(CURLOPT_FORBID_REUSE, 1L);
  if (options.pool.keep_alive) {
    long secs = clamp_long(std::max<uint64_t>(1, std::min(options.pool.keep_alive_interval_secs, kMaxKeepAliveSecs)));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, secs);
    set(CURLOPT_TCP_KEEPINTVL, secs);
    set(CURLOPT_SOCKOPTFUNCTION, &set_keepalive_probes);
  }
  const ProxySetup& proxy = options.proxy;
  if (proxy.source == ProxySetup::Source::Fixed) {
    set(CURLOPT_PROXY, proxy.url.c_str());
    set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    if (proxy.auth) {
      set(CURLOPT_PROXYUSERNAME, proxy.auth->username.c_str());
      set(CURLOPT_PROXYPASSWORD, proxy.auth->password.c_str());
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    // An explicit empty proxy keeps curl from reading the environment itself.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "");
  }
  if (rc == CURLE_OK && options.tls) rc = options.tls->apply(h);
  return rc;
}

Result<std::shared_ptr<TransportClient>> TransportClient::create(Options options) {
  auto templ = CurlEasyHandle::create();
  if (!templ) return fail(templ.error());
  templ->set_connect_timeout_ms(options.connect_timeout_ms);
  if (CURLcode rc = configure(templ->get(), options); rc != CURLE_OK)
    return fail(TessarkError::internal(std::string(kCurlBuildError) + curl_easy_strerror(rc)));
  if (options.tls) templ->keep(options.tls);
  return std::shared_ptr<TransportClient>(new TransportClient(std::move(options), std::move(*templ)));
}

TransportClient::TransportClient(Options options, CurlEasyHandle templ)
    : options_(std::move(options)), template_(std::move(templ)), serial_([] {
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1, std::memory_order_relaxed);
      }()) {
  template_.share_kept();
}

TransportClient::~TransportClient() = default;

Result<std::shared_ptr<CurlMulti>> TransportClient::multi_for(asio::io_context& ctx) const {
  std::lock_guard lk(drivers_mu_);
  for (auto& m : multis_) {
    if (&m->context() != &ctx) continue;
    // A closed one belonged to a context that went away; its address has been reused.
    if (!m->closed()) return m;
    m = multis_.back();
    multis_.pop_back();
    break;
  }
  auto made = CurlMulti::create(ctx, CurlMultiOptions{.max_connects = options_.max_connects});
  if (!made) return made;
  multis_.push_back(*made);
  return made;
}

namespace {

// The next of the process's transfer runtimes. Never destroyed: transfers of process-wide clients
// may run until the process ends.
Runtime& transfer_runtime() {
  static auto* pool = new RuntimePool();
  return pool->next();
}

}  // namespace

std::expected<std::shared_ptr<CurlMulti>, TransportError> TransportClient::driver() const {
  // A request on a runtime of one thread runs on that thread's own multi: no hop on the way.
  // Anywhere else (a runtime of several threads, a plain thread) on one of the process's transfer
  // runtimes: the caller's thread only waits, so a consumer that blocks never holds curl up. A
  // client keeps to one of them, so its connections stay in one pool, unless it spreads.
  Runtime* const here = Runtime::serial_here();
  Runtime* home = here;
  // This thread's last answer: the multi of a runtime whose own thread this is cannot close while
  // the runtime runs here, so it is reused without the locks. Clients are told apart by their
  // serial number, never by an address another may reuse.
  struct Last {
    uint64_t client = 0;
    const asio::io_context* ctx = nullptr;
    CurlMulti* multi = nullptr;
  };
  thread_local Last last;
  if (home && last.client == serial_ && last.ctx == &home->context()) return last.multi->shared_from_this();
  if (!home && options_.spread_transfers) home = &transfer_runtime();
  if (!home) {
    std::lock_guard lk(drivers_mu_);
    if (!foreign_home_) foreign_home_ = &transfer_runtime();
    home = foreign_home_;
  }
  auto multi = multi_for(home->context());
  if (!multi) return std::unexpected(TransportError::builder(multi.error().text()));
  if (home == here) last = Last{serial_, &home->context(), multi->get()};
  return std::move(*multi);
}

std::expected<CurlEasyHandle, TransportError> TransportClient::fresh_handle(CurlMulti& multi) const {
  // A handle of an earlier request that still has this client's options costs nothing to set up,
  // a reset one costs the options again, a duplicate a whole handle. The handles stay with the
  // multi that ran them, and so with its thread.
  const std::shared_ptr<CurlEasyPool>& pool = multi.easy_pool();
  if (auto reused = CurlEasyHandle::from_pool(pool, true)) {
    reused->adopt_template_state(template_);
    return std::move(*reused);
  }
  if (auto reused = CurlEasyHandle::from_pool(pool, false)) {
    if (CurlEasyHandle::apply_defaults(reused->get()) == CURLE_OK &&
        configure(reused->get(), options_) == CURLE_OK) {
      reused->adopt_template_state(template_);
      return std::move(*reused);
    }
    // Cannot happen with options the template took; the handle goes back reset and is not used.
  }
  auto dup = template_.duplicate();
  if (!dup) return std::unexpected(TransportError::builder(dup.error().text()));
  dup->return_to(pool);
  return std::move(*dup);
}

std::expected<CurlEasyHandle, TransportError> TransportClient::prepare(CurlMulti& multi, const Hop& hop,
                                                                       const RequestUrl& url,
                                                                       const std::optional<std::string>& proxy) const {
  // Filled where it is returned: a handle is a large object to move.
  auto easy_or = fresh_handle(multi);
  if (!easy_or) return easy_or;
  CurlEasyHandle& easy = *easy_or;
  CURL* h = easy.get();
  easy.set_url(url.url);
  // Cleartext HTTP is never multiplexed here, but curl would learn that only from the first answer
  // and hold every other request to the host until then.
  easy.set_pipewait(url.scheme != "http");
  // A method that defines content is framed also without a body: servers may refuse a POST that has
  // no length (411), and curl sends none for a custom request without one.
  static const std::string kNoBody;
  const std::string* body = hop.body ? hop.body.get() : defines_content(hop.method) ? &kNoBody : nullptr;
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (hop.body) easy.keep(hop.body);
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    // Every handle comes with the method state of a fresh one (clear_request_options): GET.
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  bool has_authorization = false;
  bool has_content_type = false;
  for (const auto& [name, value] : hop.headers) {
    easy.append_header(name, value);
    has_authorization = has_authorization || name == "authorization";
    has_content_type = has_content_type || name == "content-type";
  }
  if (!has_authorization && hop.client_authorization && options_.authorization)
    easy.append_header("authorization", *options_.authorization);
  for (const std::string& name : hop.omitted_defaults)
    if (!find_header(hop.headers, name)) easy.remove_default_header(name);
  if (body) {
    // Only the headers the caller gave: no form content type, no 100-continue round trip.
    easy.remove_default_header("Expect");
    if (!has_content_type) easy.remove_default_header("Content-Type");
  }
  // With no proxy variable at all the client's options (configure) already say "no proxy".
  if (options_.proxy.source == ProxySetup::Source::Environment && options_.proxy.environment) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    std::string bypass = options_.proxy.bypass_list();
    curl_easy_setopt(h, CURLOPT_NOPROXY, bypass.c_str());
  }
  return easy_or;
}

NameList TransportClient::names_to_resolve(const RequestUrl& url, const std::optional<std::string>& proxy) const {
  NameList names;
  auto want = [&](std::string_view host, long port) {
    if (!is_ip_literal(host)) names.emplace_back(std::string(host), port);
  };
  std::optional<ProxyEndpoint> via;
  if (proxy && !host_bypasses_proxy(url.host, options_.proxy.bypass_list())) {
    if (auto p = parse_proxy_url(*proxy)) via = std::move(*p);
  }
  if (via) {
    want(via->host, via->port);
    if (!proxy_resolves_names(via->scheme)) want(url.host, url.port);
  } else {
    want(url.host, url.port);
  }
  return names;
}

namespace {

void use_entries(CurlEasyHandle& easy, SlistPtr entries) {
  easy.set_name_pins(entries.release());
}

}  // namespace

TransportClient::NameList TransportClient::resolve_known(CurlEasyHandle& easy, const RequestUrl& url,
                                                        const std::optional<std::string>& proxy) const {
  NameList names = names_to_resolve(url, proxy);
  if (names.empty()) return names;
  // Names the resolver knows already cost no wait, so they need no time limit (and no timer).
  if (SlistPtr known = known_names(*options_.resolver, names)) {
    use_entries(easy, std::move(known));
    names.clear();
  }
  return names;
}

asio::awaitable<std::expected<void, TransportError>> TransportClient::resolve_names(
    CurlEasyHandle& easy, NameList names, std::optional<std::chrono::steady_clock::time_point> deadline) const {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const uint64_t connect_ms = options_.connect_timeout_ms;
  std::optional<uint64_t> total_ms;
  if (deadline) total_ms = remaining_ms(*deadline);
  const uint64_t limit = std::min(connect_ms, total_ms.value_or(UINT64_MAX));
  // As a transfer started with a time-out of 0 fails.
  if (limit == 0) co_return std::unexpected(TransportError::expired(total_ms != 0u));

  auto looked_up = co_await with_timeout_ms(lookup_names(options_.resolver, std::move(names)), limit);
  // Only this request stops waiting: an answer that comes later still fills the resolver's cache.
  if (!looked_up)
    co_return std::unexpected(TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Connecting,
                                                        TransferTimeouts{connect_ms, total_ms}));
  if (!*looked_up) co_return std::unexpected(std::move(looked_up->error()));
  use_entries(easy, std::move(**looked_up));
  if (!is_unbounded_millis(connect_ms) && Clock::now() - started >= std::chrono::milliseconds(1))
    easy.set_connect_timeout_ms(remaining_ms(started + std::chrono::milliseconds(connect_ms)));
  co_return std::expected<void, TransportError>{};
}

struct TransportClient::Trip {
  Hop hop;
  RequestUrl url;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool collect = false;
  uint32_t redirects = 0;
  std::optional<RequestUrl> next;  // where a followed redirect goes
};

struct TransportClient::HopStart {
  std::shared_ptr<CurlMulti> multi;
  CurlEasyHandle easy;
  std::optional<std::string> proxy;
};

namespace {

std::unexpected<TransportError> failure_at(TransportError e, const RequestUrl& url) {
  if (!e.url()) e.set_url(url.url);
  return std::unexpected(std::move(e));
}

}  // namespace

std::expected<TransportClient::Trip, TransportError> TransportClient::begin_trip(PreparedRequest& request) const {
  // Filled where it is returned: a trip is many strings to move.
  std::expected<Trip, TransportError> out(std::in_place);
  if (request.error_) {
    out = std::unexpected(std::move(*request.error_));
  } else if (auto framing = framing_error(request.headers_, request.body_ ? request.body_->size() : 0)) {
    out = std::unexpected(TransportError::builder(std::move(*framing)));
  } else if (auto oversized = head_size_error(request.headers_, request.url_.size())) {
    out = std::unexpected(TransportError::builder(std::move(*oversized)));
  } else if (const std::string* refused = parse_request_url(request.url_, out->url)) {
    auto e = TransportError::builder(*refused);
    e.set_url(request.url_);
    out = std::unexpected(std::move(e));
  } else {
    Trip& trip = *out;
    trip.hop.method = std::move(request.method_);
    trip.hop.headers = std::move(request.headers_);
    trip.hop.body = std::move(request.body_);
    trip.hop.omitted_defaults = std::move(request.omitted_defaults_);
    if (request.timeout_ms_) trip.deadline = std::chrono::steady_clock::now() + millis_duration(*request.timeout_ms_);
    trip.collect = request.collect_body_;
  }
  return out;
}

std::expected<TransportClient::HopStart, TransportError> TransportClient::start_hop(const Trip& trip) const {
  auto proxy = options_.proxy.proxy_for(trip.url.scheme);
  auto multi = driver();
  if (!multi) return failure_at(std::move(multi.error()), trip.url);
  auto easy = prepare(**multi, trip.hop, trip.url, proxy);
  if (!easy) return failure_at(std::move(easy.error()), trip.url);
  return std::expected<HopStart, TransportError>(std::in_place, std::move(*multi), std::move(*easy), std::move(proxy));
}

std::shared_ptr<Transfer> TransportClient::launch(const Trip& trip, HopStart& start) const {
  // Set last, so that name lookups and earlier hops count against it.
  if (trip.deadline) start.easy.set_timeout_ms(remaining_ms(*trip.deadline));
  return start.multi->start(std::move(start.easy), trip.collect);
}

std::optional<SendResult> TransportClient::after_head(Trip& trip, CURL* raw, std::shared_ptr<Transfer>& transfer,
                                                      HeadResult& head) const {
  if (!head) {
    TransportError e = std::move(head.error());
    if (options_.tls && e.origin() == TransportError::Origin::Curl &&
        (e.code() == CURLE_PEER_FAILED_VERIFICATION || e.code() == CURLE_SSL_CONNECT_ERROR)) {
      if (auto text = options_.tls->handshake_failure_text(raw)) e.add_cause(std::string(*text));
    }
    return failure_at(std::move(e), trip.url);
  }
  const std::optional<std::string_view> location = head->headers.last("location");
  if (!options_.redirect.follow || !is_followed_redirect(head->status) || !location)
    return std::optional<SendResult>(std::in_place, std::in_place, std::move(*head), std::move(trip.url.url),
                                     std::move(transfer));

  if (trip.redirects >= options_.redirect.max_redirects) {
    transfer->cancel();
    return failure_at(TransportError::redirect("too many redirects"), trip.url);
  }
  auto next = resolve_location(trip.url, *location);
  if (!next) {
    transfer->cancel();
    return failure_at(TransportError::redirect(next.error()), trip.url);
  }
  Hop& hop = trip.hop;
  auto step = redirect_method(head->status, hop.method);
  if (!step.keep_body) {
    hop.body.reset();
    erase_headers(hop.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
  }
  hop.method = std::move(step.method);
  if (!next->same_origin(trip.url)) {
    // Credentials and the Host override belong to the origin they were given for.
    erase_headers(hop.headers, {"authorization", "cookie", "host"});
    hop.client_authorization = false;
  }
  trip.next = std::move(*next);
  ++trip.redirects;
  return std::nullopt;
}

asio::awaitable<SendResult> TransportClient::send(PreparedRequest request) const {
  // The checks need no wait, so they run here and the request's parts go on as the trip.
  return run_trip(begin_trip(request));
}

// The waits alone are in these two, each awaitable made in a statement of its own, so that the
// frames stay small enough for asio to recycle; everything else is in the plain functions above.
asio::awaitable<SendResult> TransportClient::run_trip(std::expected<Trip, TransportError> trip) const {
  if (!trip) co_return std::unexpected(std::move(trip.error()));
  for (;;) {
    auto hopping = run_hop(*trip);
    std::optional<SendResult> done = co_await std::move(hopping);
    if (done) co_return std::move(*done);
  }
}

asio::awaitable<std::optional<SendResult>> TransportClient::run_hop(Trip& trip) const {
  auto start = start_hop(trip);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (options_.resolver) {
    if (NameList pending = resolve_known(start->easy, trip.url, start->proxy); !pending.empty()) {
      auto resolving = resolve_names(start->easy, std::move(pending), trip.deadline);
      auto resolved = co_await std::move(resolving);
      if (!resolved) co_return failure_at(std::move(resolved.error()), trip.url);
    }
  }
  CURL* raw = start->easy.get();  // lives as long as the transfer
  std::shared_ptr<Transfer> transfer = launch(trip, *start);
  auto heading = transfer->head();
  HeadResult head = co_await std::move(heading);
  if (auto done = after_head(trip, raw, transfer, head)) co_return std::move(*done);
  auto draining = discard(std::move(transfer), std::move(*head));
  co_await std::move(draining);
  trip.url = std::move(*trip.next);
  trip.next.reset();
  co_return std::nullopt;
}

}  // namespace tessark
