#pragma once

// Shared by the HttpClient tests: building clients against the fixture server, running their
// coroutines from the test thread, and reading the client's internal state.

#include <cmath>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/client/http_client.h"
#include "runtime/runtime.h"
#include "support/fixture_server.h"

namespace tessark {

struct HttpClientProbe {
  static HttpClient::Diagnostics of(const HttpClient& client) { return client.diagnostics(); }
};

namespace client_test {

enum class Admission { Queue, Semaphore, Direct };

inline const char* admission_name(Admission a) {
  switch (a) {
    case Admission::Queue: return "queue";
    case Admission::Semaphore: return "semaphore";
    default: return "direct";
  }
}

inline HttpClientConfig config_for(const testing::FixtureServer& server, uint32_t max_concurrency = 0) {
  HttpClientConfig c;
  c.base_url = server.origin();
  c.max_concurrency = max_concurrency;
  return c;
}

// The queue needs a runtime current while the client is built; the semaphore needs its absence.
inline std::shared_ptr<HttpClient> make_client(HttpClientConfig config, Admission admission, Runtime& rt,
                                               std::shared_ptr<SystemProxyProvider> proxy = nullptr) {
  if (admission == Admission::Direct) config.max_concurrency = 0;
  else if (config.max_concurrency == 0) config.max_concurrency = 1;
  Result<std::shared_ptr<HttpClient>> made = fail(TessarkError::internal("unbuilt"));
  if (admission == Admission::Queue) {
    Runtime::Enter enter(rt);
    made = proxy ? HttpClient::create(std::move(config), proxy) : HttpClient::create(std::move(config));
  } else {
    made = proxy ? HttpClient::create(std::move(config), proxy) : HttpClient::create(std::move(config));
  }
  if (!made) throw std::runtime_error("client creation failed: " + made.error().display());
  return *made;
}

inline HttpRequest get(std::string path, std::optional<uint64_t> timeout_ms = std::nullopt) {
  HttpRequest r;
  r.url = std::move(path);
  r.timeout_ms = timeout_ms;
  return r;
}

template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(rt.make_strand(), std::move(work), [promise](std::exception_ptr e, T value) {
    if (e) promise->set_exception(e);
    else promise->set_value(std::move(value));
  });
  return future;
}

inline Result<HttpResponse> run(Runtime& rt, const std::shared_ptr<HttpClient>& client, HttpRequest request) {
  return start(rt, client->execute(std::move(request))).get();
}

inline std::string text_of(const Result<HttpResponse>& r) { return r ? "ok" : r.error().display(); }

inline uint64_t successes(const MetricsSnapshot& m) {
  return static_cast<uint64_t>(std::llround(m.http_success_rate * static_cast<double>(m.http_requests)));
}

// Waits (without a time limit of its own: the test's time-out catches a hang) until `pred` holds.
template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace client_test
}  // namespace tessark
