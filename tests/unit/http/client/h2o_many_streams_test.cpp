#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/client/http_client.h"
#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "support/h2o_server.h"

// Hundreds of requests at once on one client against h2o over HTTP/2: every one must end on its
// own, none may be left waiting for h2o to close the idle connection (10 s, past the 8 s time-out).
namespace tessark {
namespace {

using testing::H2oServer;

constexpr size_t kRequests = 300;
constexpr size_t kBodySizes[] = {65535, 65536, 131072};
// Single-threaded runtimes drive a curl multi of their own, larger ones share the transport's.
constexpr size_t kRuntimeThreads[] = {1, 4};

struct Outcome {
  bool ended = false;
  uint16_t status = 0;
  std::string body;
  std::string error;
  size_t chunks = 0;
};

class H2oManyStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new H2oServer();
    logged_ = 0;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::shared_ptr<HttpClient> make_client() {
    HttpClientConfig config;
    config.base_url = server_->origin();
    config.max_concurrency = 0;
    config.response_timeout_ms = 8000;
    config.connect_timeout_ms = 5000;
    config.tls.ca_cert_pem = testing::Certs::get().ca_pem();
    auto client = HttpClient::create(std::move(config));
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
  }

  static HttpRequest get(size_t size) {
    HttpRequest r;
    r.url = H2oServer::file_path(size);
    return r;
  }

  // Starts kRequests tasks in one go on the runtime's thread(s); `run(i, outcome)` is task i and
  // fills its outcome. Returns once all have ended; a hang is caught by the test's own time-out.
  template <class Run>
  static std::vector<Outcome> run_all(Runtime& rt, Run run) {
    std::vector<Outcome> outcomes(kRequests);
    std::mutex mu;
    std::condition_variable cv;
    size_t left = kRequests;
    asio::post(rt.executor(), [&] {
      for (size_t i = 0; i < kRequests; ++i) {
        asio::co_spawn(rt.task_executor(), run(i, outcomes[i]), [&, i](std::exception_ptr e) {
          std::lock_guard lk(mu);
          if (e) outcomes[i].error = "the task threw";
          if (--left == 0) cv.notify_all();
        });
      }
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
    return outcomes;
  }

  static void expect_all_complete(const std::vector<Outcome>& outcomes, size_t size) {
    const std::string expected = testing::fixture_bytes(size);
    size_t failed = 0;
    std::string first_failure;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& o = outcomes[i];
      const bool ok = o.ended && o.error.empty() && o.status == 200 && o.body == expected;
      if (ok) continue;
      if (failed++ == 0) {
        first_failure = "request " + std::to_string(i) + ": status " + std::to_string(o.status) + ", " +
                        std::to_string(o.body.size()) + " bytes, error \"" + o.error + "\"";
      }
    }
    EXPECT_EQ(failed, 0u) << "first: " << first_failure;
  }

  // The requests h2o logged since the last call went over HTTP/2, and some shared a connection:
  // the streams were multiplexed, which is where a transfer could be left waiting. (curl opens
  // more connections once one carries 100 streams, so 300 never all share one.)
  static void expect_multiplexed() {
    auto log = server_->access_log(logged_ + kRequests);
    std::map<std::string, size_t> per_connection;
    for (size_t i = logged_; i < log.size(); ++i) {
      EXPECT_NE(log[i].find(" HTTP/2 200 "), std::string::npos) << log[i];
      ++per_connection[log[i].substr(0, log[i].find(' '))];
    }
    EXPECT_EQ(log.size() - logged_, kRequests);
    size_t busiest = 0;
    for (const auto& [id, n] : per_connection) busiest = std::max(busiest, n);
    EXPECT_GT(busiest, 1u) << "no two requests shared a connection";
    logged_ = log.size();
  }

  static H2oServer* server_;
  static size_t logged_;
};

H2oServer* H2oManyStreams::server_ = nullptr;
size_t H2oManyStreams::logged_ = 0;

TEST_F(H2oManyStreams, BufferedRequestsAllEndWithTheirWholeBody) {
  for (size_t threads : kRuntimeThreads) {
    for (size_t size : kBodySizes) {
      SCOPED_TRACE(std::to_string(threads) + " runtime thread(s), body " + std::to_string(size));
      Runtime rt(threads);
      auto client = make_client();
      auto outcomes = run_all(rt, [&](size_t, Outcome& out) -> asio::awaitable<void> {
        auto r = co_await client->execute(get(size));
        out.ended = true;
        if (!r) {
          out.error = r.error().display();
          co_return;
        }
        out.status = r->status;
        out.body = std::move(r->body);
      });
      expect_all_complete(outcomes, size);
      EXPECT_EQ(client->metrics().http_requests, kRequests);
      expect_multiplexed();
    }
  }
}

TEST_F(H2oManyStreams, StreamsAllDeliverEveryChunkAndEnd) {
  for (size_t threads : kRuntimeThreads) {
    for (size_t size : kBodySizes) {
      SCOPED_TRACE(std::to_string(threads) + " runtime thread(s), body " + std::to_string(size));
      Runtime rt(threads);
      auto client = make_client();
      auto outcomes = run_all(rt, [&](size_t, Outcome& out) -> asio::awaitable<void> {
        bool well_formed = true;
        size_t events = 0;
        auto sink = [&](StreamEvent e) {
          if ((events++ == 0) != (e.kind == StreamEvent::Kind::Headers)) well_formed = false;
          switch (e.kind) {
            case StreamEvent::Kind::Headers: out.status = e.status; break;
            case StreamEvent::Kind::Chunk:
              ++out.chunks;
              out.body += e.data;
              break;
            case StreamEvent::Kind::Done: break;
            case StreamEvent::Kind::Error: out.error = e.data; break;
          }
        };
        auto r = co_await client->execute_stream(get(size), CancellationToken{}, sink);
        out.ended = true;
        if (!r && out.error.empty()) out.error = r.error().display();
        if (!well_formed && out.error.empty()) out.error = "events out of order";
      });
      expect_all_complete(outcomes, size);
      expect_multiplexed();
    }
  }
}

}  // namespace
}  // namespace tessark
