#include "http/transport/curl_multi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "support/certs.h"
#include "support/fixture_server.h"
#include "transfer_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using testing::request;
using testing::run;
using testing::stream_all;
using testing::Streamed;
using namespace std::chrono_literals;


class CurlMultiTest : public ::testing::Test {
 protected:
  void SetUp() override { multi = *CurlMulti::create(io); }
  asio::io_context io;
  std::shared_ptr<CurlMulti> multi;
};

TEST_F(CurlMultiTest, StreamsCollectsAndReusesOneConnection) {
  FixtureServer server;
  auto streamed = run(io, [&]() -> asio::awaitable<Streamed> {
    co_return co_await stream_all(multi->start(request(server.url("/bytes/300000?chunk=7000"))));
  }());
  EXPECT_EQ(streamed.head.status, 200);
  EXPECT_EQ(streamed.body, testing::fixture_bytes(300000));
  for (int i = 0; i < 20; ++i) {
    auto body = run(io, [&]() -> asio::awaitable<BodyResult> {
      co_return co_await multi->start(request(server.url("/bytes/1000")))->collect();
    }());
    ASSERT_TRUE(body.has_value()) << body.error().debug();
    ASSERT_EQ(*body, testing::fixture_bytes(1000));
  }
  EXPECT_EQ(server.stats().connections, 1);
  EXPECT_EQ(multi->in_flight(), 0u);
}

// Idle connections stay in the multi's epoll set between transfers: one the server closes while it
// idles must not keep waking the multi, and a descriptor number that a new socket takes over must
// be watched afresh.
TEST_F(CurlMultiTest, ServerClosesIdleConnectionsAndSocketNumbersComeBack) {
  FixtureServer closing;
  FixtureServer steady;
  // Answered keep-alive, then closed by the server; and answered "Connection: close", which has
  // curl close the socket at once.
  const std::string closed_by_server =
      closing.url("/raw?b64=SFRUUC8xLjEgMjAwIE9LDQpDb250ZW50LUxlbmd0aDogMg0KDQpvaw==");
  const std::string closed_by_us = closing.url("/raw?b64=SFRUUC8xLjEgMjAwIE9LDQpDb25uZWN0aW9uOiBjbG9zZQ0KQ29udGVudC1MZW5ndGg6IDINCg0Kb2s=");
  for (int i = 0; i < 12; ++i) {
    const bool to_steady = i % 3 == 2;
    const std::string url = to_steady ? steady.url("/bytes/1000") : i % 3 == 0 ? closed_by_server : closed_by_us;
    auto body = run(io, [&]() -> asio::awaitable<BodyResult> {
      co_return co_await multi->start(request(url))->collect();
    }());
    ASSERT_TRUE(body.has_value()) << i << ": " << body.error().debug();
    ASSERT_EQ(*body, to_steady ? testing::fixture_bytes(1000) : "ok");
    // Long enough for the closing server's FIN to reach the idle connection.
    auto until = std::chrono::steady_clock::now() + 30ms;
    while (std::chrono::steady_clock::now() < until) io.run_one_for(5ms);
  }
  EXPECT_EQ(closing.stats().connections, 8);
  EXPECT_EQ(steady.stats().connections, 1);
  EXPECT_EQ(multi->in_flight(), 0u);
}

TEST_F(CurlMultiTest, FailuresAndTimeLimitsReachTheWaiter) {
  FixtureServer server;
  auto results = run(io, [&]() -> asio::awaitable<std::vector<HeadResult>> {
    std::vector<HeadResult> out;
    // Nothing listens on port 1.
    out.push_back(co_await multi->start(request("http://127.0.0.1:1/"))->head());
    auto slow = request(server.url("/stall-before-head"));
    slow.set_timeout_ms(100);
    out.push_back(co_await multi->start(std::move(slow))->head());
    auto spent = request(server.url("/bytes/10"));
    spent.set_timeout_ms(0);
    out.push_back(co_await multi->start(std::move(spent))->head());
    co_return out;
  }());
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) ASSERT_FALSE(r.has_value());
  EXPECT_EQ(results[0].error().phase(), TransferPhase::Connecting);
  EXPECT_TRUE(results[1].error().is_timeout()) << results[1].error().debug();
  EXPECT_TRUE(results[2].error().is_timeout()) << results[2].error().debug();
}

TEST_F(CurlMultiTest, SlowConsumerHoldsTheTransferBack) {
  FixtureServer server;
  const size_t size = 2 * 1024 * 1024;
  auto got = run(io, [&]() -> asio::awaitable<Streamed> {
    co_return co_await stream_all(multi->start(request(server.url("/bytes/" + std::to_string(size) + "?chunk=16384"))),
                                  5ms);
  }());
  EXPECT_EQ(got.body, testing::fixture_bytes(size));
  for (size_t n : got.chunk_sizes) EXPECT_LE(n, kMaxBufferedBody);
}

TEST_F(CurlMultiTest, Http2MultiplexesConcurrentTransfersOnOneConnection) {
  FixtureServer server(FixtureMode::H2);
  const auto ca = testing::Certs::get().ca_cert().string();
  auto versions = run(io, [&]() -> asio::awaitable<std::vector<HttpVersion>> {
    std::vector<std::shared_ptr<Transfer>> transfers;
    for (int i = 0; i < 16; ++i) {
      auto easy = request(server.url("/delay/50"));
      curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca.c_str());
      transfers.push_back(multi->start(std::move(easy)));
    }
    std::vector<HttpVersion> v;
    for (auto& t : transfers) {
      auto h = co_await t->head();
      EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().debug());
      EXPECT_EQ((co_await t->collect()).value_or(""), "ok");
      v.push_back(h ? h->version : HttpVersion::Unknown);
    }
    co_return v;
  }());
  ASSERT_EQ(versions.size(), 16u);
  for (auto v : versions) EXPECT_EQ(v, HttpVersion::Http2);
  EXPECT_EQ(server.stats().connections, 1);
}

TEST_F(CurlMultiTest, CancelFromAnotherThreadAndDroppedTransfersAreReleased) {
  FixtureServer server;
  std::thread canceller;
  auto result = run(io, [&]() -> asio::awaitable<ChunkResult> {
    // Dropped mid-body and unstarted: both leave the multi.
    {
      auto dropped = multi->start(request(server.url("/drip?chunks=1000&size=100&interval=5")));
      EXPECT_TRUE((co_await dropped->head()).has_value());
      multi->start(request(server.url("/stall-before-head")));
    }
    auto t = multi->start(request(server.url("/stall-after-head")));
    EXPECT_TRUE((co_await t->head()).has_value());
    canceller = std::thread([t] {
      std::this_thread::sleep_for(50ms);
      t->cancel();
    });
    co_return co_await t->next_chunk();
  }());
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  // The cancels are carried out on the multi's thread.
  io.restart();
  io.run_for(200ms);
  EXPECT_EQ(multi->in_flight(), 0u);
}

// The multi's context goes away with a transfer in flight, held outside it: the transfer fails
// as closed, nothing runs in the freed context (ASan watches), and the multi and the transfer
// can be dropped afterwards on any thread.
// A handle whose transfer ran to its end comes back with what its owner configured and nothing of
// its request; any other comes back reset.
TEST_F(CurlMultiTest, PooledHandleKeepsItsConfigurationAndLosesItsRequest) {
  FixtureServer server;
  const auto& pool = multi->easy_pool();
  auto send = [&](CurlEasyHandle easy) {
    easy.return_to(pool);
    return run(io, [&, easy = std::move(easy)]() mutable -> asio::awaitable<std::pair<uint16_t, BodyResult>> {
      auto t = multi->start(std::move(easy));
      auto head = co_await t->head();
      if (!head) co_return std::pair<uint16_t, BodyResult>{0, std::unexpected(head.error())};
      co_return std::pair<uint16_t, BodyResult>{head->status, co_await t->collect()};
    }());
  };
  auto first = request(server.url("/echo"));
  curl_easy_setopt(first.get(), CURLOPT_USERAGENT, "owner-agent/1");
  first.set_body("first body");
  curl_easy_setopt(first.get(), CURLOPT_NOBODY, 1L);  // a HEAD that a body turns into a POST
  curl_easy_setopt(first.get(), CURLOPT_NOBODY, 0L);
  curl_easy_setopt(first.get(), CURLOPT_CUSTOMREQUEST, "PUT");
  first.append_header("x-first", "1");
  first.set_timeout_ms(5000);
  auto sent = send(std::move(first));
  ASSERT_EQ(sent.first, 200);
  ASSERT_TRUE(sent.second.has_value());
  EXPECT_NE(sent.second->find("\"method\":\"PUT\""), std::string::npos) << *sent.second;
  EXPECT_EQ(pool->configured_size(), 1u);

  // Nothing set but the URL: a GET without body or header of the first, with the owner's agent.
  auto again = CurlEasyHandle::from_pool(pool, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(pool->size(), 0u);
  curl_easy_setopt(again->get(), CURLOPT_URL, server.url("/echo").c_str());
  sent = send(std::move(*again));
  ASSERT_EQ(sent.first, 200);
  ASSERT_TRUE(sent.second.has_value());
  const std::string& echo = *sent.second;
  EXPECT_NE(echo.find("\"method\":\"GET\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("owner-agent/1"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("x-first"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"body\":\"\""), std::string::npos) << echo;

  // A HEAD taken back: the next one is a GET with a body again.
  auto head = CurlEasyHandle::from_pool(pool, true);
  ASSERT_TRUE(head.has_value());
  curl_easy_setopt(head->get(), CURLOPT_URL, server.url("/echo").c_str());
  curl_easy_setopt(head->get(), CURLOPT_NOBODY, 1L);
  sent = send(std::move(*head));
  ASSERT_EQ(sent.first, 200);
  EXPECT_EQ(sent.second.value_or("?"), "");
  auto get = CurlEasyHandle::from_pool(pool, true);
  ASSERT_TRUE(get.has_value());
  curl_easy_setopt(get->get(), CURLOPT_URL, server.url("/echo").c_str());
  sent = send(std::move(*get));
  ASSERT_EQ(sent.first, 200);
  EXPECT_NE(sent.second.value_or("").find("\"method\":\"GET\""), std::string::npos);

  // Failed, timed out and never started: reset, not kept configured.
  auto refused = CurlEasyHandle::from_pool(pool, true);
  ASSERT_TRUE(refused.has_value());
  curl_easy_setopt(refused->get(), CURLOPT_URL, "http://127.0.0.1:1/");
  EXPECT_FALSE(send(std::move(*refused)).second.has_value());
  auto slow = request(server.url("/stall-before-head"));
  slow.set_timeout_ms(100);
  EXPECT_FALSE(send(std::move(slow)).second.has_value());
  auto spent = request(server.url("/echo"));
  spent.set_timeout_ms(0);
  EXPECT_FALSE(send(std::move(spent)).second.has_value());
  EXPECT_EQ(pool->configured_size(), 0u);
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_FALSE(CurlEasyHandle::from_pool(pool, true).has_value());
}

TEST(CurlMultiTeardown, ContextDestroyedUnderATransfer) {
  FixtureServer server;
  std::shared_ptr<Transfer> held;
  std::shared_ptr<CurlMulti> kept;
  {
    Runtime rt(1);
    std::promise<void> started;
    rt.spawn([&]() -> asio::awaitable<void> {
      kept = *CurlMulti::create(Runtime::current()->context());
      held = kept->start(request(server.url("/stall-before-head")));
      started.set_value();
      co_await held->head();
      ADD_FAILURE() << "the wait outlived its runtime";
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(kept->closed());
  asio::io_context other;
  auto head = run(other, held->head());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().display(), "transport closed before the transfer completed");
  held->cancel();
  held.reset();
  kept.reset();
}

// The last reference dropped off the multi's thread: it is destroyed on its own thread, and the
// transfers it still had end there.
TEST(CurlMultiTeardown, LastReferenceDroppedElsewhere) {
  FixtureServer server;
  Runtime rt(1);
  std::weak_ptr<CurlMulti> weak;
  std::promise<void> started;
  std::shared_ptr<CurlMulti> multi;
  rt.spawn([&]() -> asio::awaitable<void> {
    multi = *CurlMulti::create(Runtime::current()->context());
    weak = multi;
    multi->start(request(server.url("/stall-before-head")));
    started.set_value();
    co_return;
  });
  started.get_future().wait();
  multi.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tessark
