#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "http_client_probe.h"
#include "platform/system_proxy.h"
#include "support/peers.h"

namespace tessark {
namespace {

using namespace client_test;
using testing::FixtureServer;

// Answers from a script, one per read; the last one repeats. Counts its reads.
class ScriptedProxy : public SystemProxyProvider {
 public:
  using Answer = Result<std::optional<SystemProxyTable>>;
  explicit ScriptedProxy(std::vector<Answer> answers = {std::optional<SystemProxyTable>()})
      : answers_(std::move(answers)) {}

  Answer read() override {
    std::lock_guard lock(mu_);
    const size_t i = std::min(reads_, answers_.size() - 1);
    ++reads_;
    return answers_[i];
  }
  size_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::vector<Answer> answers_;
  size_t reads_ = 0;
};

SystemProxyTable table(std::map<std::string, std::string> proxies, std::vector<std::string> bypass = {}) {
  return SystemProxyTable{std::move(proxies), std::move(bypass), false};
}

TEST(HttpClientStateTest, AdmissionStageFollowsTheCreatingThread) {
  struct Case {
    uint32_t max_concurrency;
    bool in_runtime;
    bool queue;
    bool semaphore;
  };
  const Case cases[] = {{3, true, true, false}, {3, false, false, true}, {0, true, false, false}, {0, false, false, false}};
  Runtime rt(1);
  for (const Case& c : cases) {
    HttpClientConfig config;
    config.max_concurrency = c.max_concurrency;
    Result<std::shared_ptr<HttpClient>> made = fail(TessarkError::internal("unbuilt"));
    if (c.in_runtime) {
      Runtime::Enter enter(rt);
      made = HttpClient::create(config);
    } else {
      made = HttpClient::create(config);
    }
    ASSERT_TRUE(made.has_value()) << made.error().display();
    const auto d = HttpClientProbe::of(**made);
    EXPECT_EQ(d.has_queue, c.queue) << c.max_concurrency << " " << c.in_runtime;
    EXPECT_EQ(d.has_fallback_semaphore, c.semaphore) << c.max_concurrency << " " << c.in_runtime;
  }
}

TEST(HttpClientStateTest, NewClientStartsEmpty) {
  HttpClientConfig plain;
  auto client = HttpClient::create(plain).value();
  EXPECT_EQ(client->metrics(), MetricsSnapshot{});
  EXPECT_EQ(client->circuit_breaker_state(), std::nullopt);
  const auto d = HttpClientProbe::of(*client);
  EXPECT_EQ(d.active_requests, 0u);
  EXPECT_EQ(d.network_generation, 0u);
  EXPECT_FALSE(d.adaptive_samples.has_value());
  EXPECT_FALSE(d.circuit_breaker.has_value());

  HttpClientConfig guarded;
  guarded.circuit_breaker = CircuitBreakerConfig{};
  guarded.dns = DnsConfig{};  // tessark mode: names go through the engine's caching resolver
  auto other = HttpClient::create(guarded).value();
  EXPECT_EQ(other->circuit_breaker_state(), CircuitState::Closed);
  EXPECT_TRUE(HttpClientProbe::of(*other).has_dns_resolver);
}

TEST(HttpClientStateTest, TransportErrorsEndCreationOnEveryThread) {
  HttpClientConfig config;
  config.tls.ca_cert_path = "/nonexistent/tessark-ca.pem";
  Runtime rt(1);
  for (bool in_runtime : {false, true}) {
    std::optional<Runtime::Enter> enter;
    if (in_runtime) enter.emplace(rt);
    auto made = HttpClient::create(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), TessarkError::Kind::TlsError) << made.error().display();
  }
}

TEST(HttpClientStateTest, RequestIdsAndTheRegistry) {
  auto client = HttpClient::create(HttpClientConfig{}).value();
  EXPECT_EQ(client->register_request().first, 1u);
  EXPECT_EQ(client->next_request_id(), 2u);
  auto [id, token] = client->register_request();
  EXPECT_EQ(id, 3u);

  EXPECT_FALSE(client->cancel_request(0));
  EXPECT_FALSE(client->cancel_request(99));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(client->cancel_request(id));
  EXPECT_TRUE(client->cancel_request(id));  // the entry stays until its execution ends
  EXPECT_TRUE(token.is_cancelled());

  auto [kept, kept_token] = client->register_request();
  client->cancel_all();
  EXPECT_TRUE(kept_token.is_cancelled());
  EXPECT_FALSE(client->cancel_request(kept));
  EXPECT_EQ(HttpClientProbe::of(*client).active_requests, 0u);

  // Concurrent registrations never share a number.
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> ids(4);
  for (auto& mine : ids)
    threads.emplace_back([&client, &mine] {
      for (int i = 0; i < 500; ++i) mine.push_back(i % 2 ? client->register_request().first : client->next_request_id());
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(HttpClientProbe::of(*client).active_requests, 1000u);
}

// cancel_all reaches a registered request waiting for a permit and an unregistered one sending;
// requests started afterwards run normally.
TEST(HttpClientStateTest, CancelAllEndsWaitingAndSendingRequests) {
  FixtureServer server;
  Runtime rt(2);
  auto client = make_client(config_for(server, 1), Admission::Semaphore, rt);
  client->cancel_all();
  EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");

  auto sending = start(rt, client->execute(get("/delay/5000?key=sending")));
  wait_until([&] { return server.count("sending") == 1; });
  auto [id, token] = client->register_request();
  auto waiting = start(rt, client->execute_with_id(get("/status/200?key=waiting"), id, token));
  client->cancel_all();
  EXPECT_EQ(text_of(sending.get()), "internal error: request cancelled");
  auto w = waiting.get();
  EXPECT_EQ(text_of(w.result), "internal error: request cancelled while waiting in queue");
  EXPECT_TRUE(w.cancelled);
  EXPECT_EQ(w.request_id, id);
  EXPECT_FALSE(client->cancel_request(id));
  EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");
  EXPECT_EQ(server.count("waiting"), 0);
}

// A request cancelled before it gets a permit ends in the queue even when a permit is free at that
// moment (the grant and the cancellation race inside the admission wait): it is never sent.
TEST(HttpClientStateTest, RequestCancelledBeforeItsPermitEndsInTheQueue) {
  FixtureServer server;
  Runtime rt(2);
  auto client = make_client(config_for(server, 1), Admission::Semaphore, rt);
  for (int i = 0; i < 20; ++i) {
    auto [id, token] = client->register_request();
    ASSERT_TRUE(client->cancel_request(id));
    auto w = start(rt, client->execute_with_id(get("/status/200?key=cancelled"), id, token)).get();
    EXPECT_EQ(text_of(w.result), "internal error: request cancelled while waiting in queue") << i;
    EXPECT_TRUE(w.cancelled);
  }
  EXPECT_EQ(server.count("cancelled"), 0);
  EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");
}

// A network change closes the breaker and raises the generation whether or not the new transport
// can be built; when it cannot, the old transport stays in use.
TEST(HttpClientStateTest, NetworkChangeResetsTheBreakerAndKeepsAWorkingTransport) {
  FixtureServer server;
  Runtime rt(2);
  for (bool rebuild_fails : {false, true}) {
    SCOPED_TRACE(rebuild_fails ? "rebuild fails" : "rebuild works");
    testing::TempDir dir;
    const auto ca = dir / "ca.pem";
    testing::write_file(ca, testing::Certs::get().ca_pem());
    auto config = config_for(server);
    config.tls.ca_cert_path = ca.string();
    CircuitBreakerConfig breaker;
    breaker.failure_threshold = 2;
    breaker.reset_timeout_ms = 3'600'000;
    config.circuit_breaker = breaker;
    auto client = make_client(config, Admission::Direct, rt);
    for (int i = 0; i < 2; ++i) run(rt, client, get("/status/503"));
    ASSERT_EQ(client->circuit_breaker_state(), CircuitState::Open);
    if (rebuild_fails) std::filesystem::remove(ca);

    auto changed = client->network_changed();
    EXPECT_EQ(changed.has_value(), !rebuild_fails);
    if (rebuild_fails) EXPECT_EQ(changed.error().kind(), TessarkError::Kind::TlsError);
    const auto d = HttpClientProbe::of(*client);
    EXPECT_EQ(d.network_generation, 1u);
    EXPECT_EQ(d.circuit_breaker->state, CircuitState::Closed);
    EXPECT_EQ(d.circuit_breaker->failure_count, 0u);
    EXPECT_EQ(d.circuit_breaker->success_count, 0u);
    EXPECT_EQ(d.circuit_breaker->half_open_calls, 0u);
    EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");
  }
}

// Proxy mode `system` asks the operating system only on a network change, and each change asks again.
TEST(HttpClientStateTest, SystemProxyIsReadOnNetworkChangeOnly) {
  FixtureServer server;
  testing::TinyProxy proxy;
  const std::string via = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  struct Step {
    const char* name;
    ScriptedProxy::Answer answer;
    bool through_proxy;
    bool fails;
  };
  const Step steps[] = {
      {"http entry without scheme", table({{"http", via}}), true, false},
      {"nothing set", std::optional<SystemProxyTable>(), false, false},
      {"https wins over http", table({{"https", via}, {"http", dead}}), true, false},
      {"reader error means direct", fail(TessarkError::internal("unreadable")), false, false},
      {"only ftp means direct", table({{"ftp", dead}}), false, false},
      {"star entry is used", table({{"*", dead}}), false, true},
      {"bypassed host goes direct", table({{"http", dead}}, {"127.0.0.1"}), false, false},
  };
  std::vector<ScriptedProxy::Answer> answers;
  for (const Step& s : steps) answers.push_back(s.answer);
  auto provider = std::make_shared<ScriptedProxy>(answers);

  Runtime rt(2);
  auto config = config_for(server);
  ProxyConfig system;
  system.mode = ProxyMode::system;
  config.proxy = system;
  auto client = make_client(config, Admission::Direct, rt, provider);
  EXPECT_EQ(provider->reads(), 0u);
  EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");
  EXPECT_EQ(proxy.connections_to(server.port()), 0);

  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(client->network_changed().has_value());
    EXPECT_EQ(provider->reads(), i + 1);
    const int before = proxy.connections_to(server.port());
    auto r = run(rt, client, get("/status/200"));
    EXPECT_EQ(r.has_value(), !s.fails) << text_of(r);
    // tinyproxy may write its log line after the answer has reached us.
    auto through = [&] { return proxy.connections_to(server.port()) > before; };
    for (int i = 0; s.through_proxy && !through() && i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(through(), s.through_proxy);
  }

  // Other modes never ask.
  auto untouched = std::make_shared<ScriptedProxy>();
  ProxyConfig direct;
  direct.mode = ProxyMode::direct;
  config.proxy = direct;
  auto plain = make_client(config, Admission::Direct, rt, untouched);
  ASSERT_TRUE(plain->network_changed().has_value());
  EXPECT_EQ(untouched->reads(), 0u);
}

// Overlapping network changes: the transport of the later change stays, even when the earlier
// change finishes building last.
TEST(HttpClientStateTest, LaterNetworkChangeWinsOverASlowerEarlierOne) {
  class SlowFirstRead : public SystemProxyProvider {
   public:
    explicit SlowFirstRead(std::string dead) : dead_(std::move(dead)) {}
    Result<std::optional<SystemProxyTable>> read() override {
      std::unique_lock lock(mu_);
      if (reads_++ == 0) {
        first_waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return table({{"http", dead_}});
      }
      return std::optional<SystemProxyTable>();
    }
    void wait_first() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return first_waiting_; });
    }
    void release() {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }

   private:
    std::string dead_;
    std::mutex mu_;
    std::condition_variable cv_;
    int reads_ = 0;
    bool first_waiting_ = false;
    bool released_ = false;
  };

  FixtureServer server;
  Runtime rt(2);
  auto provider = std::make_shared<SlowFirstRead>("http://127.0.0.1:" + std::to_string(testing::free_port()));
  auto config = config_for(server);
  ProxyConfig system;
  system.mode = ProxyMode::system;
  config.proxy = system;
  auto client = make_client(config, Admission::Direct, rt, provider);

  std::thread earlier([&] { EXPECT_TRUE(client->network_changed().has_value()); });
  provider->wait_first();
  ASSERT_TRUE(client->network_changed().has_value());
  provider->release();
  earlier.join();
  EXPECT_EQ(HttpClientProbe::of(*client).network_generation, 2u);
  EXPECT_EQ(text_of(run(rt, client, get("/status/200"))), "ok");
}

// A client released while its requests run is kept by them and freed once they end; its queue's
// dispatcher does not keep it.
TEST(HttpClientStateTest, ReleasedClientLivesUntilItsRequestsEnd) {
  FixtureServer server;
  Runtime rt(2);
  for (Admission admission : {Admission::Queue, Admission::Semaphore}) {
    SCOPED_TRACE(admission_name(admission));
    auto client = make_client(config_for(server, 1), admission, rt);
    std::weak_ptr<HttpClient> weak = client;
    auto first = start(rt, client->execute(get("/delay/200")));
    auto second = start(rt, client->execute(get("/status/200")));
    client.reset();
    EXPECT_EQ(text_of(first.get()), "ok");
    EXPECT_EQ(text_of(second.get()), "ok");
    wait_until([&] { return weak.expired(); });
  }
}

}  // namespace
}  // namespace tessark
