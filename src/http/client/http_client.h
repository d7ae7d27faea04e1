#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "core/http_client_config.h"
#include "core/tessark_error.h"
#include "http/observability/metrics.h"
#include "http/resilience/adaptive_timeout.h"
#include "http/resilience/circuit_breaker.h"
#include "http/client/http_request.h"
#include "http/client/retrying_transport.h"
#include "http/client/stream_event.h"
#include "runtime/cancellation_token.h"

namespace tessark {

template <typename T>
class PriorityQueue;
class FifoSemaphore;
class SystemProxyProvider;
class Runtime;

// How one identified execution ended. `cancelled` is set only for the engine's own cancellation
// outcomes, never guessed from an error text.
struct ExecuteOutcome {
  uint64_t request_id = 0;
  Result<HttpResponse> result;
  bool cancelled = false;
};

// The engine object behind one JavaScript client or one C client handle. Shared by reference
// counting between its owner and the tasks working for it.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // HttpClient::new. The admission stage depends on the calling thread: a PriorityQueue when a
  // Runtime is current, a plain semaphore otherwise, nothing for max_concurrency 0.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config);
  // For tests: a system-proxy source other than the process environment.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config,
                                                    std::shared_ptr<SystemProxyProvider> system_proxy);
  // As create, and the queue also runs jobs on `helpers` while the current runtime is busy with
  // the client's jobs. The helpers must outlive the current runtime and every job of the client
  // (a pool's runtimes that are never torn down).
  static Result<std::shared_ptr<HttpClient>> create_spread(HttpClientConfig config, std::vector<Runtime*> helpers);
  // Jobs of one client that its home runtime runs before helpers take more.
  static constexpr uint32_t kHomeShare = 8;
  ~HttpClient();

  asio::awaitable<Result<HttpResponse>> execute(HttpRequest request);
  asio::awaitable<ExecuteOutcome> execute_with_id(HttpRequest request, uint64_t request_id, CancellationToken token);
  // Bypasses breaker, admission, adaptive time-out and metrics. Every stream ends with exactly one
  // Done or Error event; the result repeats how it ended. `pace`, when given, is awaited before
  // each read of the body, for a sink that hands events on without waiting for their consumer.
  asio::awaitable<Result<void>> execute_stream(HttpRequest request, CancellationToken token, StreamEventSink sink,
                                               StreamPacer pace = {});

  std::pair<uint64_t, CancellationToken> register_request();
  // Takes an id out of the table of active requests; execute_with_id does so itself, a caller that
  // runs a registered id through execute_stream does it when the stream ends. 0 and unknown ids are ignored.
  void forget_request(uint64_t request_id);
  bool cancel_request(uint64_t request_id);
  void cancel_all();
  uint64_t next_request_id();

  MetricsSnapshot metrics() const;
  std::optional<CircuitState> circuit_breaker_state() const;
  void set_adaptive_timeout(uint64_t min_ms, uint64_t max_ms, uint64_t window, double multiplier);
  void disable_adaptive_timeout();
  // Blocking: may read system settings and certificate files. Fails only when the new transport
  // cannot be built; the old one then stays in use.
  Result<void> network_changed();

  const HttpClientConfig& config() const { return *config_; }
  std::shared_ptr<const HttpClientConfig> shared_config() const { return config_; }

 private:
  struct Private;
  HttpClient(std::shared_ptr<const HttpClientConfig> config);
  static Result<std::shared_ptr<HttpClient>> create_with(HttpClientConfig config,
                                                         std::shared_ptr<SystemProxyProvider> system_proxy,
                                                         const std::vector<Runtime*>& helpers);

  // What the stream road (http_client_stream.cpp) takes from the client when a stream starts.
  struct StreamContext {
    RetryingTransport transport;                   // copied under the read lock
    std::shared_ptr<const HttpClientConfig> config;
    CancellationToken root_token;                  // a copy of the current client-wide token
  };
  StreamContext stream_context() const;

  // Internal state for the engine's own tests (through a friend they define), never for callers.
  friend struct HttpClientProbe;
  struct Diagnostics {
    bool has_queue = false;
    bool has_fallback_semaphore = false;
    bool has_dns_resolver = false;
    size_t active_requests = 0;
    std::optional<size_t> adaptive_samples;  // absent: adaptive time-outs off
    uint64_t network_generation = 0;
    std::optional<CircuitBreaker::Snapshot> circuit_breaker;
  };
  Diagnostics diagnostics() const;

  // The coroutine behind execute (`Out` its result; a 421 is sent once more) and execute_with_id
  // (`Out` an ExecuteOutcome). It owns a reference to the client from the call on, so a caller may
  // drop its own before the task first runs. No token: the request's own is the client's.
  template <class Out>
  static asio::awaitable<Out> run_execute(std::shared_ptr<HttpClient> self, HttpRequest request, uint64_t request_id,
                                          std::optional<CancellationToken> token);
  // How the admission stage and the send ended; `refused`: before an attempt (no breaker report,
  // no sample).
  struct Attempt {
    Result<HttpResponse> result;
    bool refused = false;
  };
  // `self` and `request` are the caller's, alive until the attempt ends; `again`: it may be sent once more, so
  // the send takes a copy of its parts instead of them.
  static asio::awaitable<Attempt> queued_attempt(const std::shared_ptr<HttpClient>& self, HttpRequest& request, bool again,
                                                 CancellationToken token, CancellationToken root);
  static asio::awaitable<Attempt> direct_attempt(const std::shared_ptr<HttpClient>& self, HttpRequest& request, bool again,
                                                 CancellationToken token, CancellationToken root);
  // The breaker's verdict and the adaptive time-out; an error refuses the request.
  std::optional<TessarkError> admit(HttpRequest& request);
  ExecuteOutcome refused_outcome(uint64_t request_id, std::chrono::steady_clock::time_point start, TessarkError error);
  // Takes the attempt's result.
  ExecuteOutcome finish_attempt(uint64_t request_id, std::chrono::steady_clock::time_point start, uint64_t generation,
                                Attempt& attempt);
  // Before the one retry of a 421: a new transport; an error ends the request.
  std::optional<TessarkError> misdirected_retry();

  RetryingTransport current_transport() const;
  CancellationToken root_token() const;
  asio::awaitable<Result<HttpResponse>> send_once(HttpRequest& request, bool again);

  std::shared_ptr<const HttpClientConfig> config_;
  std::unique_ptr<Private> p_;  // everything else; see http_client.cpp
};

}  // namespace tessark
