#include "http/client/http_client.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dns/caching_resolver.h"
#include "http/scheduler/priority_queue.h"
#include "http/client/send_request.h"
#include "platform/system_proxy.h"
#include "runtime/fifo_semaphore.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

namespace tessark {

namespace {

constexpr std::string_view kCancelledInQueue = "request cancelled while waiting in queue";
constexpr std::string_view kCancelled = "request cancelled";
constexpr std::string_view kTaskCancelled = "task cancelled";

// The engine's own cancellation outcomes, and nothing else.
bool is_cancellation(const Result<HttpResponse>& r) {
  if (r || r.error().kind() != TessarkError::Kind::Internal) return false;
  const std::string& t = r.error().text();
  return t == kCancelledInQueue || t == kCancelled || t == kTaskCancelled;
}

bool is_misdirected(const Result<HttpResponse>& r) {
  return !r && r.error().kind() == TessarkError::Kind::HttpError && r.error().status() == 421;
}

// The configuration a rebuilt transport uses: the client's own, except that proxy mode `system`
// takes what the operating system says now.
std::shared_ptr<const HttpClientConfig> config_for_new_transport(const std::shared_ptr<const HttpClientConfig>& config,
                                                                 SystemProxyProvider* provider) {
  if (!config->proxy || config->proxy->mode != ProxyMode::system) return config;
  Result<std::optional<SystemProxyTable>> answer = std::optional<SystemProxyTable>();
  if (provider) {
    try {
      answer = provider->read();
    } catch (...) {
      answer = fail(TessarkError::internal("system proxy reader failed"));
    }
  }
  SystemProxyChoice choice = choose_system_proxy(answer, config->proxy->no_proxy);
  auto copy = std::make_shared<HttpClientConfig>(*config);
  ProxyConfig proxy;
  proxy.mode = choice.url ? ProxyMode::manual : ProxyMode::direct;
  proxy.url = std::move(choice.url);
  proxy.no_proxy = std::move(choice.no_proxy);
  copy->proxy = std::move(proxy);
  return copy;
}

// The caller keeps the semaphore alive.
asio::awaitable<std::optional<FifoSemaphore::Permit>> wait_for_permit(const FifoSemaphore& semaphore,
                                                                      CancellationToken token, CancellationToken root) {
  auto racing = race_with_tokens(semaphore.acquire(), token, root);
  auto raced = co_await std::move(racing);
  // A permit that comes with a token already cancelled (the grant and the cancellation raced, or
  // cancel_all itself freed it) is still a request ended in the queue: nothing was sent.
  if (raced.cancelled() || !*raced.value || token.is_cancelled() || root.is_cancelled()) co_return std::nullopt;
  co_return std::move(**raced.value);
}

}  // namespace

struct HttpClient::Private {
  std::unique_ptr<CircuitBreaker> circuit_breaker;
  std::unique_ptr<PriorityQueue<HttpResponse>> queue;
  std::optional<FifoSemaphore> fallback_semaphore;

  mutable std::mutex root_mu;
  CancellationToken root_token;

  ClientMetrics metrics;

  mutable std::shared_mutex transport_mu;
  RetryingTransport transport;
  uint64_t transport_ticket = 0;  // the network change whose transport is stored; under transport_mu
  std::atomic<uint64_t> network_tickets{0};

  std::shared_ptr<DnsResolver> dns_resolver;
  std::shared_ptr<SystemProxyProvider> system_proxy;

  std::mutex adaptive_mu;
  std::optional<AdaptiveTimeout> adaptive_timeout;
  // Whether adaptive_timeout is there, read without the lock: most clients never have one.
  std::atomic<bool> adaptive_on{false};

  std::atomic<uint64_t> network_generation{0};

  std::mutex active_mu;
  std::unordered_map<uint64_t, CancellationToken> active_requests;
  std::atomic<uint64_t> next_request_id{1};
};

HttpClient::HttpClient(std::shared_ptr<const HttpClientConfig> config)
    : config_(std::move(config)), p_(std::make_unique<Private>()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  return create(std::move(config), default_system_proxy_provider());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config,
                                                       std::shared_ptr<SystemProxyProvider> system_proxy) {
  return create_with(std::move(config), std::move(system_proxy), {});
}

Result<std::shared_ptr<HttpClient>> HttpClient::create_spread(HttpClientConfig config, std::vector<Runtime*> helpers) {
  return create_with(std::move(config), default_system_proxy_provider(), helpers);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create_with(HttpClientConfig config,
                                                            std::shared_ptr<SystemProxyProvider> system_proxy,
                                                            const std::vector<Runtime*>& helpers) {
  auto shared_config = std::make_shared<const HttpClientConfig>(std::move(config));
  const HttpClientConfig& cfg = *shared_config;

  auto resolver = create_dns_resolver(cfg.dns);
  if (!resolver) return fail(std::move(resolver.error()));

  std::shared_ptr<HttpClient> client(new HttpClient(shared_config));
  Private& p = *client->p_;
  p.dns_resolver = std::move(*resolver);
  p.system_proxy = std::move(system_proxy);

  auto transport = build_transport_client(cfg, p.metrics.retry_counter(), p.dns_resolver);
  if (!transport) return fail(std::move(transport.error()));
  p.transport = std::move(*transport);

  if (cfg.circuit_breaker) p.circuit_breaker = std::make_unique<CircuitBreaker>(*cfg.circuit_breaker);

  // Nothing can fail from here on, so a failed creation never leaves a dispatcher behind.
  if (cfg.max_concurrency > 0) {
    if (Runtime* runtime = Runtime::current())
      p.queue = std::make_unique<PriorityQueue<HttpResponse>>(*runtime, cfg.max_concurrency, cfg.response_timeout_ms,
                                                              helpers, kHomeShare);
    else
      p.fallback_semaphore.emplace(cfg.max_concurrency);
  }
  return client;
}

asio::awaitable<Result<HttpResponse>> HttpClient::execute(HttpRequest request) {
  // Without an id nobody can cancel the request itself: the client's token alone is watched.
  return run_execute<Result<HttpResponse>>(shared_from_this(), std::move(request), 0, std::nullopt);
}

asio::awaitable<ExecuteOutcome> HttpClient::execute_with_id(HttpRequest request, uint64_t request_id,
                                                            CancellationToken token) {
  return run_execute<ExecuteOutcome>(shared_from_this(), std::move(request), request_id, std::move(token));
}

// The coroutines of this road keep their frames small enough for asio to recycle them: work that
// never waits is done in plain functions, and each awaitable is made in a statement of its own (a
// call inside a co_await keeps its argument temporaries in the frame).

template <class Out>
asio::awaitable<Out> HttpClient::run_execute(std::shared_ptr<HttpClient> self, HttpRequest request,
                                             uint64_t request_id, std::optional<CancellationToken> token) {
  constexpr bool kRetriesMisdirected = std::is_same_v<Out, Result<HttpResponse>>;
  // The retry is admitted afresh, with the time-out the request came with.
  const std::optional<uint64_t> own_timeout = request.timeout_ms;
  for (bool again = kRetriesMisdirected;;) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t generation = self->p_->network_generation.load();
    ExecuteOutcome outcome;
    if (auto refused = self->admit(request); refused) {
      outcome = self->refused_outcome(request_id, start, std::move(*refused));
    } else {
      CancellationToken root = self->root_token();
      CancellationToken own = token ? *token : root;
      auto attempt = self->p_->queue ? queued_attempt(self, request, again, std::move(own), std::move(root))
                                     : direct_attempt(self, request, again, std::move(own), std::move(root));
      Attempt ended = co_await std::move(attempt);
      outcome = self->finish_attempt(request_id, start, generation, ended);
    }
    if constexpr (kRetriesMisdirected) {
      if (!again || !is_misdirected(outcome.result)) co_return std::move(outcome.result);
      if (auto refused = self->misdirected_retry(); refused) co_return fail(std::move(*refused));
      again = false;
      request.timeout_ms = own_timeout;
    } else {
      co_return outcome;
    }
  }
}

std::optional<TessarkError> HttpClient::misdirected_retry() {
  if (auto changed = network_changed(); !changed) return std::move(changed.error());
  p_->metrics.add_retry();
  return std::nullopt;
}

std::optional<TessarkError> HttpClient::admit(HttpRequest& request) {
  Private& p = *p_;
  if (p.circuit_breaker) {
    if (auto allowed = p.circuit_breaker->allow_request(); !allowed) return std::move(allowed.error());
  }
  if (!request.timeout_ms) {
    if (p.adaptive_on.load(std::memory_order_acquire)) {
      std::lock_guard lock(p.adaptive_mu);
      if (p.adaptive_timeout) request.timeout_ms = p.adaptive_timeout->current_timeout();
    }
  }
  return std::nullopt;
}

ExecuteOutcome HttpClient::refused_outcome(uint64_t request_id, std::chrono::steady_clock::time_point start,
                                           TessarkError error) {
  forget_request(request_id);
  p_->metrics.record_failure(micros_since(start));
  Result<HttpResponse> r = fail(std::move(error));
  const bool cancelled = is_cancellation(r);
  return ExecuteOutcome{request_id, std::move(r), cancelled};
}

ExecuteOutcome HttpClient::finish_attempt(uint64_t request_id, std::chrono::steady_clock::time_point start,
                                          uint64_t generation, Attempt& attempt) {
  // Ways out that end before an attempt: no breaker report, no sample.
  if (attempt.refused) return refused_outcome(request_id, start, std::move(attempt.result.error()));
  Private& p = *p_;
  Result<HttpResponse>& outcome = attempt.result;
  forget_request(request_id);
  const uint64_t latency_us = micros_since(start);
  if (outcome) {
    if (p.adaptive_on.load(std::memory_order_acquire)) {
      std::lock_guard lock(p.adaptive_mu);
      if (p.adaptive_timeout) p.adaptive_timeout->record_sample(outcome->elapsed_ms);
    }
    p.metrics.record_success(latency_us);
    if (p.circuit_breaker) p.circuit_breaker->record_success();
  } else {
    p.metrics.record_failure(latency_us);
    // Failures that began on an older network say nothing about the new one.
    if (p.circuit_breaker && p.network_generation.load() == generation) p.circuit_breaker->record_failure();
  }
  const bool cancelled = is_cancellation(outcome);
  return ExecuteOutcome{request_id, std::move(outcome), cancelled};
}

asio::awaitable<HttpClient::Attempt> HttpClient::queued_attempt(const std::shared_ptr<HttpClient>& self,
                                                                HttpRequest& request,
                                                                bool again, CancellationToken token,
                                                                CancellationToken root) {
  Private& p = *self->p_;
  const uint8_t priority = request.priority;
  const uint64_t job_timeout = request.timeout_ms.value_or(p.queue->default_timeout_ms());
  // The job owns its transport and configuration: a network change before it runs does not reach it.
  auto job = self->send_once(request, again);
  std::vector<CancellationToken> watch{token, root};  // one allocation, not two
  auto submitted = p.queue->submit(std::move(job), priority, job_timeout, std::move(watch));
  auto racing = race_with_tokens(std::move(submitted), token, root);
  auto raced = co_await std::move(racing);
  // The job task drops a job whose tokens are cancelled, which can reach us first as "task
  // cancelled": the cancellation is still what ended it.
  const bool dropped_for_cancel = !raced.cancelled() && is_cancellation(*raced.value) &&
                                  (token.is_cancelled() || root.is_cancelled());
  if (raced.cancelled() || dropped_for_cancel)
    co_return Attempt{fail(TessarkError::internal(std::string(kCancelledInQueue))), false};
  co_return Attempt{std::move(*raced.value), false};
}

asio::awaitable<HttpClient::Attempt> HttpClient::direct_attempt(const std::shared_ptr<HttpClient>& self,
                                                                HttpRequest& request,
                                                                bool again, CancellationToken token,
                                                                CancellationToken root) {
  Private& p = *self->p_;
  std::optional<FifoSemaphore::Permit> permit;
  if (p.fallback_semaphore && !token.is_cancelled() && !root.is_cancelled())
    permit = p.fallback_semaphore->try_acquire();  // a free permit needs no race
  if (p.fallback_semaphore && !permit) {
    auto waiting = wait_for_permit(*p.fallback_semaphore, token, root);
    permit = co_await std::move(waiting);
    if (!permit) co_return Attempt{fail(TessarkError::internal(std::string(kCancelledInQueue))), true};
  }
  auto racing = race_with_tokens(self->send_once(request, again), token, root);
  auto raced = co_await std::move(racing);
  permit.reset();
  if (raced.cancelled()) co_return Attempt{fail(TessarkError::internal(std::string(kCancelled))), true};
  co_return Attempt{std::move(*raced.value), false};
}

asio::awaitable<Result<HttpResponse>> HttpClient::send_once(HttpRequest& request, bool again) {
  if (again) return send_request(current_transport(), config_, std::as_const(request));
  return send_request(current_transport(), config_, std::move(request));
}

std::pair<uint64_t, CancellationToken> HttpClient::register_request() {
  const uint64_t id = p_->next_request_id.fetch_add(1);
  CancellationToken token;
  {
    std::lock_guard lock(p_->active_mu);
    p_->active_requests.insert_or_assign(id, token);
  }
  return {id, token};
}

bool HttpClient::cancel_request(uint64_t request_id) {
  std::lock_guard lock(p_->active_mu);
  auto it = p_->active_requests.find(request_id);
  if (it == p_->active_requests.end()) return false;
  it->second.cancel();
  return true;
}

void HttpClient::cancel_all() {
  // Registered requests first: one that started after the root token was replaced is covered by
  // its own token alone, and must see it cancelled before the root's cancellation frees a permit.
  std::unordered_map<uint64_t, CancellationToken> taken;
  {
    std::lock_guard lock(p_->active_mu);
    taken.swap(p_->active_requests);
  }
  for (auto& [id, token] : taken) token.cancel();
  CancellationToken old;
  {
    std::lock_guard lock(p_->root_mu);
    std::swap(old, p_->root_token);
  }
  old.cancel();
}

uint64_t HttpClient::next_request_id() { return p_->next_request_id.fetch_add(1); }

MetricsSnapshot HttpClient::metrics() const { return p_->metrics.snapshot(); }

std::optional<CircuitState> HttpClient::circuit_breaker_state() const {
  if (!p_->circuit_breaker) return std::nullopt;
  return p_->circuit_breaker->state();
}

void HttpClient::set_adaptive_timeout(uint64_t min_ms, uint64_t max_ms, uint64_t window, double multiplier) {
  std::lock_guard lock(p_->adaptive_mu);
  p_->adaptive_timeout.emplace(min_ms, max_ms, window, multiplier);
  p_->adaptive_on.store(true, std::memory_order_release);
}

void HttpClient::disable_adaptive_timeout() {
  std::optional<AdaptiveTimeout> released;
  std::lock_guard lock(p_->adaptive_mu);
  released.swap(p_->adaptive_timeout);
  p_->adaptive_on.store(false, std::memory_order_release);
}

Result<void> HttpClient::network_changed() {
  Private& p = *p_;
  const uint64_t ticket = p.network_tickets.fetch_add(1) + 1;
  if (p.dns_resolver) p.dns_resolver->reset();
  p.network_generation.fetch_add(1);
  if (p.circuit_breaker) p.circuit_breaker->reset();

  auto config = config_for_new_transport(config_, p.system_proxy.get());
  auto built = build_transport_client(*config, p.metrics.retry_counter(), p.dns_resolver);
  if (!built) return fail(std::move(built.error()));

  // Overlapping changes each build a transport; the one of the latest change wins, whichever
  // finishes first. The loser is released outside the lock.
  RetryingTransport released = std::move(*built);
  {
    std::unique_lock lock(p.transport_mu);
    if (ticket > p.transport_ticket) {
      std::swap(released, p.transport);
      p.transport_ticket = ticket;
    }
  }
  return {};
}

HttpClient::StreamContext HttpClient::stream_context() const {
  return StreamContext{current_transport(), config_, root_token()};
}

HttpClient::Diagnostics HttpClient::diagnostics() const {
  Diagnostics d;
  d.has_queue = p_->queue != nullptr;
  d.has_fallback_semaphore = p_->fallback_semaphore.has_value();
  d.has_dns_resolver = p_->dns_resolver != nullptr;
  {
    std::lock_guard lock(p_->active_mu);
    d.active_requests = p_->active_requests.size();
  }
  {
    std::lock_guard lock(p_->adaptive_mu);
    if (p_->adaptive_timeout) d.adaptive_samples = p_->adaptive_timeout->sample_count();
  }
  d.network_generation = p_->network_generation.load();
  if (p_->circuit_breaker) d.circuit_breaker = p_->circuit_breaker->snapshot();
  return d;
}

RetryingTransport HttpClient::current_transport() const {
  std::shared_lock lock(p_->transport_mu);
  return p_->transport;
}

CancellationToken HttpClient::root_token() const {
  std::lock_guard lock(p_->root_mu);
  return p_->root_token;
}

void HttpClient::forget_request(uint64_t request_id) {
  if (request_id == 0) return;
  CancellationToken released;
  std::lock_guard lock(p_->active_mu);
  auto it = p_->active_requests.find(request_id);
  if (it == p_->active_requests.end()) return;
  released = std::move(it->second);
  p_->active_requests.erase(it);
}

}  // namespace tessark
