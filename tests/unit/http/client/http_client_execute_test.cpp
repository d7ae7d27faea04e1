#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_client_probe.h"
#include "support/peers.h"

namespace tessark {
namespace {

using namespace client_test;
using testing::FixtureServer;
using testing::json_number;

enum class BreakerEffect { Nothing, Failure, Success };

CircuitBreakerConfig patient_breaker(uint32_t failure_threshold = 5) {
  CircuitBreakerConfig b;
  b.failure_threshold = failure_threshold;
  b.success_threshold = 1;
  b.reset_timeout_ms = 3'600'000;
  b.half_open_max_requests = 1;
  return b;
}

// Every way out of execute_with_id, with its books: result, metrics, breaker, table, sample.
TEST(HttpClientExecuteTest, WaysOutKeepTheBooks) {
  struct WayOut {
    const char* name;
    Admission admission;
    std::string path;
    bool open_breaker_first;
    bool blocker;  // another request holds the only permit
    bool cancel;
    std::string expected;
    bool success;
    BreakerEffect breaker;
  };
  const std::string in_queue = "internal error: request cancelled while waiting in queue";
  const WayOut cases[] = {
      {"breaker refuses", Admission::Direct, "/status/200", true, false, false,
       "circuit breaker is OPEN, request rejected", false, BreakerEffect::Nothing},
      {"404 through the queue", Admission::Queue, "/status/404?body=gone", false, false, false,
       TessarkError::http_error(404, "gone").display(), false, BreakerEffect::Failure},
      {"200 through the semaphore", Admission::Semaphore, "/status/200", false, false, false, "ok", true,
       BreakerEffect::Success},
      {"200 without a limit", Admission::Direct, "/status/200", false, false, false, "ok", true,
       BreakerEffect::Success},
      {"cancel while queued", Admission::Queue, "/status/200", false, true, true, in_queue, false,
       BreakerEffect::Failure},
      {"cancel while waiting for a permit", Admission::Semaphore, "/status/200", false, true, true, in_queue, false,
       BreakerEffect::Nothing},
      {"cancel during the attempt", Admission::Direct, "/delay/5000", false, false, true,
       "internal error: request cancelled", false, BreakerEffect::Nothing},
  };

  FixtureServer server;
  Runtime rt(4);
  for (const WayOut& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    auto config = config_for(server, 1);
    config.circuit_breaker = patient_breaker();
    auto client = make_client(config, c.admission, rt);
    client->set_adaptive_timeout(20000, 60000, 10, 1.0);

    // One failure first, so that a recorded success (back to 0) differs from nothing (stays 1).
    for (int i = 0; i < (c.open_breaker_first ? 5 : 1); ++i)
      ASSERT_FALSE(run(rt, client, get("/status/500")).has_value());
    ASSERT_EQ(client->circuit_breaker_state(), c.open_breaker_first ? CircuitState::Open : CircuitState::Closed);

    std::future<Result<HttpResponse>> blocker;
    if (c.blocker) {
      blocker = start(rt, client->execute(get("/delay/2000?key=blocker")));
      wait_until([&] { return server.stats().inflight == 1; });
    }

    const auto before = client->metrics();
    const auto diag_before = HttpClientProbe::of(*client);
    auto [id, token] = client->register_request();
    std::string url = c.path + (c.path.find('?') == std::string::npos ? "?" : "&") + "key=row";
    auto pending = start(rt, client->execute_with_id(get(url), id, token));
    if (c.cancel) {
      if (!c.blocker) wait_until([&] { return server.count("row") == 1; });
      EXPECT_TRUE(client->cancel_request(id));
    }
    ExecuteOutcome out = pending.get();
    const auto after = client->metrics();
    const auto diag = HttpClientProbe::of(*client);

    EXPECT_EQ(out.request_id, id);
    EXPECT_EQ(text_of(out.result), c.expected);
    EXPECT_EQ(out.cancelled, c.cancel);
    EXPECT_EQ(after.http_requests, before.http_requests + 1);
    EXPECT_EQ(successes(after), successes(before) + (c.success ? 1 : 0));
    EXPECT_EQ(diag.active_requests, 0u);
    EXPECT_FALSE(client->cancel_request(id));
    EXPECT_EQ(*diag.adaptive_samples, *diag_before.adaptive_samples + (c.success ? 1 : 0));
    const uint32_t failures_before = diag_before.circuit_breaker->failure_count;
    const uint32_t expected_failures = c.breaker == BreakerEffect::Failure   ? failures_before + 1
                                       : c.breaker == BreakerEffect::Success ? 0
                                                                             : failures_before;
    EXPECT_EQ(diag.circuit_breaker->failure_count, expected_failures);

    if (c.blocker) {
      client->cancel_all();
      blocker.get();
      // The permit passes through the cancelled job first: it must be dropped, never sent.
      EXPECT_EQ(text_of(run(rt, client, get("/status/200?key=after"))), "ok");
      EXPECT_EQ(server.count("row"), 0);
    }
  }
}

TEST(HttpClientExecuteTest, MisdirectedAnswerRebuildsTheTransportAndRunsOnceMore) {
  FixtureServer server;
  Runtime rt(2);
  for (Admission admission : {Admission::Queue, Admission::Direct}) {
    SCOPED_TRACE(admission_name(admission));
    server.reset();
    auto client = make_client(config_for(server, 2), admission, rt);

    auto once = run(rt, client, get("/seq/once?statuses=421,200"));
    ASSERT_TRUE(once.has_value()) << text_of(once);
    EXPECT_EQ(once->status, 200);
    auto m = client->metrics();
    EXPECT_EQ(m.http_retries, 1u);
    EXPECT_EQ(m.http_requests, 2u);
    EXPECT_EQ(HttpClientProbe::of(*client).network_generation, 1u);
    // The repeat went out on a connection of the new transport.
    EXPECT_EQ(server.stats().connections, 2);

    auto twice = run(rt, client, get("/seq/twice?statuses=421,421,200"));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().kind(), TessarkError::Kind::HttpError);
    EXPECT_EQ(twice.error().status(), 421);
    EXPECT_EQ(server.count("twice"), 2);
    m = client->metrics();
    EXPECT_EQ(m.http_retries, 2u);
    EXPECT_EQ(m.http_requests, 4u);
  }
}

// The client's CA file disappears: the network change after a 421 fails, its error becomes the
// result, no retry is counted and nothing is sent again; the old transport keeps working.
TEST(HttpClientExecuteTest, MisdirectedAnswerWithFailingNetworkChange) {
  FixtureServer server;
  Runtime rt(2);
  testing::TempDir dir;
  const auto ca = dir / "ca.pem";
  testing::write_file(ca, testing::Certs::get().ca_pem());
  auto config = config_for(server);
  config.tls.ca_cert_path = ca.string();
  auto client = make_client(config, Admission::Direct, rt);
  std::filesystem::remove(ca);

  auto r = run(rt, client, get("/seq/gone?statuses=421,200"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TessarkError::Kind::TlsError) << text_of(r);
  EXPECT_EQ(server.count("gone"), 1);
  EXPECT_EQ(client->metrics().http_retries, 0u);
  EXPECT_EQ(client->metrics().http_requests, 1u);
  EXPECT_EQ(text_of(run(rt, client, get("/seq/gone"))), "ok");
}

TEST(HttpClientExecuteTest, AdmissionLimitsConcurrentRequestsAtTheServer) {
  struct Case {
    Admission admission;
    uint32_t limit;
    int requests;
  };
  const Case cases[] = {{Admission::Queue, 1, 3},     {Admission::Queue, 2, 6}, {Admission::Semaphore, 1, 3},
                        {Admission::Semaphore, 2, 6}, {Admission::Direct, 0, 4}};
  FixtureServer server;
  Runtime rt(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(admission_name(c.admission)) + " " + std::to_string(c.limit));
    server.reset();
    auto client = make_client(config_for(server, c.limit), c.admission, rt);
    // Held requests are released once `until` are held at once (a limit of 1 holds each alone for
    // a while): a limit that is too loose shows in the peak, one that is too strict stalls.
    const int until = c.limit == 0 ? c.requests : static_cast<int>(c.limit);
    const std::string path =
        c.limit == 1 ? std::string("/concurrency?hold=150") : "/concurrency?hold=5000&until=" + std::to_string(until);
    std::vector<std::future<Result<HttpResponse>>> pending;
    for (int i = 0; i < c.requests; ++i) pending.push_back(start(rt, client->execute(get(path))));
    long peak = 0;
    for (auto& f : pending) {
      auto r = f.get();
      ASSERT_TRUE(r.has_value()) << text_of(r);
      peak = std::max(peak, json_number(r->body, "peak"));
    }
    EXPECT_EQ(peak, c.limit == 0 ? c.requests : static_cast<long>(c.limit));
  }
}

// Adaptive time-outs reach requests that name none, through the queue's job limit as well as the
// transfer's own; a request's own time-out and a huge one are kept.
TEST(HttpClientExecuteTest, AdaptiveTimeoutAppliesOnlyToRequestsWithoutOne) {
  FixtureServer server;
  Runtime rt(2);
  for (Admission admission : {Admission::Queue, Admission::Semaphore, Admission::Direct}) {
    SCOPED_TRACE(admission_name(admission));
    auto client = make_client(config_for(server, 2), admission, rt);
    EXPECT_FALSE(HttpClientProbe::of(*client).adaptive_samples.has_value());
    EXPECT_TRUE(run(rt, client, get("/delay/400")).has_value());

    client->set_adaptive_timeout(150, 60000, 10, 2.0);
    auto cut = run(rt, client, get("/delay/3000"));
    ASSERT_FALSE(cut.has_value());
    const auto kind = cut.error().kind();
    EXPECT_TRUE(kind == TessarkError::Kind::QueueTimeout || kind == TessarkError::Kind::RequestTimeout)
        << text_of(cut);
    if (kind == TessarkError::Kind::QueueTimeout) EXPECT_EQ(cut.error().millis(), 150u);

    EXPECT_TRUE(run(rt, client, get("/delay/400", 5000)).has_value());
    EXPECT_TRUE(run(rt, client, get("/delay/400", UINT64_MAX)).has_value());
    EXPECT_EQ(HttpClientProbe::of(*client).adaptive_samples, 2u);

    // Switched on again: an empty window. Off: the configured response time-out again.
    client->set_adaptive_timeout(150, 60000, 10, 2.0);
    EXPECT_EQ(HttpClientProbe::of(*client).adaptive_samples, 0u);
    client->disable_adaptive_timeout();
    EXPECT_TRUE(run(rt, client, get("/delay/400")).has_value());
    EXPECT_FALSE(HttpClientProbe::of(*client).adaptive_samples.has_value());
  }
}

// A failure of a request that began before a network change is not held against the breaker;
// a success still counts.
TEST(HttpClientExecuteTest, FailuresFromAnOlderNetworkAreNotHeldAgainstTheBreaker) {
  FixtureServer server;
  Runtime rt(2);
  auto config = config_for(server);
  config.circuit_breaker = patient_breaker(1);
  auto client = make_client(config, Admission::Direct, rt);

  auto failing = start(rt, client->execute(get("/delay/300?status=500&key=old")));
  wait_until([&] { return server.count("old") == 1; });
  ASSERT_TRUE(client->network_changed().has_value());
  EXPECT_FALSE(failing.get().has_value());
  EXPECT_EQ(client->circuit_breaker_state(), CircuitState::Closed);
  EXPECT_EQ(HttpClientProbe::of(*client).circuit_breaker->failure_count, 0u);

  EXPECT_FALSE(run(rt, client, get("/status/500")).has_value());
  EXPECT_EQ(client->circuit_breaker_state(), CircuitState::Open);
}

}  // namespace
}  // namespace tessark
