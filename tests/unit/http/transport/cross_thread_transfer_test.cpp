/*
 * Runs curl transfers on one thread while coroutines on other threads consume them, and checks
 * that data, errors, cancellation and lifetimes survive the crossing. A request handle is moved
 * into the multi, which works on the driver runtime's context; the consumer awaits the head and
 * then single chunks or the collected body on a separate io_context. That context makes progress
 * only while a test runs it, on the test's own thread or on a few workers. Checks that transfers
 * have left the multi are posted to the driver's thread and repeated for a while, because release
 * happens there later.
 */
#include "http/transport/curl_multi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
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


std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  // curl allocates the escaped text, so it is copied before curl_free gives the memory back.
  std::string out(e);
  curl_free(e);
  return out;
}

// Transfers started and consumed on other threads than their multi's: the road of every caller
// that is not on a runtime of one thread. The multi runs on `driver`; consumers on `io`.
size_t in_flight(CurlMulti& multi) {
  // The count is read on the driver's own thread. Locals can be captured by reference because
  // get() blocks until the posted lambda has set the value; called from the driver's only thread,
  // this would wait for itself forever.
  std::promise<size_t> n;
  asio::post(multi.context(), [&] { n.set_value(multi.in_flight()); });
  return n.get_future().get();
}

// Waits for the multi to let go of its transfers; no time limit is asserted.
bool drained(CurlMulti& multi) {
  // At most 500 pauses of 10 ms, about five seconds; the count is asked for once more afterwards,
  // so transfers that still remain give false.
  for (int i = 0; i < 500 && in_flight(multi) != 0; ++i) std::this_thread::sleep_for(10ms);
  return in_flight(multi) == 0;
}

class CrossThreadTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { multi = *CurlMulti::create(driver.context()); }
  // Members are destroyed in reverse order, so this reference to the multi goes first and the
  // runtime that its context belongs to goes last.
  Runtime driver{1};
  asio::io_context io;
  std::shared_ptr<CurlMulti> multi;
};

TEST_F(CrossThreadTransferTest, HeadThenChunksMakeTheBody) {
  FixtureServer server;
  auto t = multi->start(request(server.url("/bytes/300000?chunk=7000")));
  auto got = run(io, stream_all(t));
  EXPECT_EQ(got.head.status, 200);
  EXPECT_EQ(got.head.version, HttpVersion::Http11);
  EXPECT_EQ(got.body, testing::fixture_bytes(300000));
  // 300000 bytes in pieces of 7000 make 43 writes, but the network and curl may merge or split
  // them, so only more than one chunk is required.
  EXPECT_GT(got.chunk_sizes.size(), 1u);
  EXPECT_TRUE(drained(*multi));
}

TEST_F(CrossThreadTransferTest, HeadKeepsEveryHeaderInOrderWithLowerCaseNames) {
  FixtureServer server;
  auto t = multi->start(request(server.url("/status/404?body=gone&header=X-Twice:one&header=X-Twice:two")));
  // The coroutine reads its captures through the lambda object, a temporary that lives until run()
  // returns. Keeping only the awaitable and running it in a later statement would leave those
  // captures dangling.
  auto [head, body] = run(io, [&]() -> asio::awaitable<std::pair<ResponseHead, std::string>> {
    auto h = co_await t->head();
    auto b = co_await t->collect();
    co_return std::pair{h.value_or(ResponseHead{}), b.value_or("<failed>")};
  }());
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(body, "gone");
  std::vector<std::string> twice;
  for (const auto& [name, value] : head.headers) {
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
    if (name == "x-twice") twice.emplace_back(value);
  }
  EXPECT_EQ(twice, (std::vector<std::string>{"one", "two"}));
}

TEST_F(CrossThreadTransferTest, DecodesGzipDeflateAndBrotli) {
  FixtureServer server;
  std::string repeated;
  for (int i = 0; i < 20; ++i) repeated += "brotli says hello ";
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/gzip/5000", testing::fixture_bytes(5000)},
      {"/raw?b64=" + escape("SFRUUC8xLjEgMjAwIE9LDQpDb250ZW50LUVuY29kaW5nOiBicg0KQ29udGVudC1MZW5ndGg6IDI4DQpDb25uZW"
                            "N0aW9uOiBjbG9zZQ0KDQobZwH4xW1sXffVJwhCdaqBCKsQAoKmF2P5oUMA"),
       repeated},
      {"/raw?b64=" + escape("SFRUUC8xLjEgMjAwIE9LDQpDb250ZW50LUVuY29kaW5nOiBkZWZsYXRlDQpDb250ZW50LUxlbmd0aDogMzENCk"
                            "Nvbm5lY3Rpb246IGNsb3NlDQoNCnicSyrKL8nJVChOrCxWyEjNyclXSBoVoYEIAGrRhwE="),
       repeated},
  };
  for (auto& c : cases) {
    auto t = multi->start(request(server.url(c.path)));
    // collect() is awaited without head() before it, so the wait for the head is part of
    // collecting.
    auto body = run(io, t->collect());
    ASSERT_TRUE(body.has_value()) << c.path << ": " << body.error().debug();
    EXPECT_EQ(*body, c.expected) << c.path;
  }
}

// Without a usable declared length the body is collected in growing blocks and joined at the end.
TEST_F(CrossThreadTransferTest, CollectsLargeBodiesOfUnknownLengthWhole) {
  FixtureServer server;
  // 6291463 bytes is no multiple of the 100000-byte chunk: 62 full ones and a last one of 91463,
  // so a dropped tail would show.
  const size_t size = 6 * 1024 * 1024 + 7;
  const std::string expected = testing::fixture_bytes(size);
  for (const std::string& path : {"/bytes/" + std::to_string(size) + "?chunk=100000", "/gzip/" + std::to_string(size)}) {
    auto t = multi->start(request(server.url(path)));
    auto body = run(io, t->collect());
    ASSERT_TRUE(body.has_value()) << path << ": " << body.error().debug();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of six megabytes.
    EXPECT_TRUE(*body == expected) << path << ": " << body->size() << " bytes";
  }
}

TEST_F(CrossThreadTransferTest, SlowConsumerHoldsTheTransferBack) {
  FixtureServer server;
  const size_t size = 4 * 1024 * 1024;
  auto t = multi->start(request(server.url("/bytes/" + std::to_string(size) + "?chunk=16384")));
  // While the consumer sleeps between chunks the server could send everything; what the multi
  // hands over per chunk shows what it buffered meanwhile.
  auto got = run(io, stream_all(t, 20ms));
  EXPECT_EQ(got.body.size(), size);
  EXPECT_EQ(got.body, testing::fixture_bytes(size));
  for (size_t n : got.chunk_sizes) ASSERT_LE(n, kMaxBufferedBody);
}

TEST_F(CrossThreadTransferTest, FailuresBeforeAndAfterTheHeadCarryTheirPhase) {
  FixtureServer server;
  struct Case {
    const char* path;
    bool head_arrives;
    bool timeout;
  } cases[] = {
      {"/reset-before-head", false, false},
      {"/reset-after-head?bytes=100", true, false},
      {"/stall-after-head?bytes=100", true, true},
  };
  for (const auto& c : cases) {
    auto easy = request(server.url(c.path));
    easy.set_timeout_ms(500);
    auto t = multi->start(std::move(easy));
    auto [head, failure] = run(io, [&]() -> asio::awaitable<std::pair<bool, std::optional<TransportError>>> {
      auto h = co_await t->head();
      if (!h) co_return std::pair{false, std::optional(h.error())};
      // Chunks may arrive before the failure, so the loop reads on past them. An empty optional is
      // a normal end and yields no error, which the check on failure below rejects.
      for (;;) {
        auto chunk = co_await t->next_chunk();
        if (!chunk) co_return std::pair{true, std::optional(chunk.error())};
        if (!*chunk) co_return std::pair{true, std::optional<TransportError>{}};
      }
    }());
    EXPECT_EQ(head, c.head_arrives) << c.path;
    ASSERT_TRUE(failure.has_value()) << c.path;
    EXPECT_EQ(failure->is_timeout(), c.timeout) << c.path << ": " << failure->debug();
    EXPECT_FALSE(failure->is_connect()) << c.path;
    if (c.head_arrives) {
      EXPECT_EQ(failure->phase(), TransferPhase::Receiving) << failure->debug();
      EXPECT_TRUE(failure->display().starts_with("error reading response body: ")) << failure->debug();
    } else {
      // What the retry layer treats as transient.
      EXPECT_TRUE(failure->is_request()) << failure->debug();
      EXPECT_TRUE(failure->is_connection_reset() || failure->is_connection_closed()) << failure->debug();
    }
  }
}

TEST_F(CrossThreadTransferTest, SendsAnOwnedBodyWithOnlyTheGivenHeaders) {
  FixtureServer server;
  std::string payload(200000, 'p');
  // Every 97th byte gets a changing letter, for example 't' at 97 (97 % 26 is 19), so a lost or
  // shifted block alters the encoded body.
  for (size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
  auto easy = request(server.url("/echo"));
  easy.set_body(payload);
  // libcurl can add Expect and a form Content-Type to a POST by itself; both are removed to leave
  // only what the caller gave.
  easy.remove_default_header("Expect");
  easy.remove_default_header("Content-Type");
  // In curl's own header list a name with a colon and nothing after it means removal, so an empty
  // value needs separate handling to reach the server.
  easy.append_header("X-Empty", "");
  easy.append_header("X-Kept", "v");
  auto t = multi->start(std::move(easy));
  auto echo = run(io, t->collect());
  ASSERT_TRUE(echo.has_value()) << echo.error().debug();
  EXPECT_NE(echo->find("\"method\":\"POST\""), std::string::npos) << *echo;
  EXPECT_NE(echo->find("\"body\":\"" + base64::encode(payload) + "\""), std::string::npos);
  EXPECT_NE(echo->find("[\"X-Empty\",\"\"]"), std::string::npos) << *echo;
  EXPECT_NE(echo->find("[\"X-Kept\",\"v\"]"), std::string::npos);
  for (const char* absent : {"\"Expect\"", "\"Content-Type\"", "\"content-type\"", "\"expect\""})
    EXPECT_EQ(echo->find(absent), std::string::npos) << absent << " in " << *echo;
}

TEST_F(CrossThreadTransferTest, DuplicateSharesOptionsAndBody) {
  FixtureServer server;
  // Declared outside the block so that the template is destroyed before the copy is sent: the
  // copy's options, header and body must not depend on the original handle.
  std::optional<CurlEasyHandle> copy;
  {
    auto tmpl = request(server.url("/echo"));
    tmpl.set_body("template body");
    tmpl.append_header("X-From", "template");
    auto dup = tmpl.duplicate();
    ASSERT_TRUE(dup.has_value());
    copy.emplace(std::move(*dup));
  }
  copy->append_header("X-Own", "yes");
  auto echo = run(io, multi->start(std::move(*copy))->collect());
  ASSERT_TRUE(echo.has_value()) << echo.error().debug();
  EXPECT_NE(echo->find(base64::encode("template body")), std::string::npos) << *echo;
  EXPECT_NE(echo->find("[\"X-From\",\"template\"]"), std::string::npos);
  EXPECT_NE(echo->find("[\"X-Own\",\"yes\"]"), std::string::npos);
}

TEST_F(CrossThreadTransferTest, SequentialRequestsReuseOneConnection) {
  FixtureServer server;
  for (int i = 0; i < 20; ++i) {
    // Each body is collected to its end before the next start, which leaves the connection free to
    // be reused.
    auto body = run(io, multi->start(request(server.url("/bytes/1000")))->collect());
    ASSERT_TRUE(body.has_value()) << body.error().debug();
    ASSERT_EQ(body->size(), 1000u);
  }
  EXPECT_EQ(server.stats().connections, 1);
}

TEST_F(CrossThreadTransferTest, Http2MultiplexesConcurrentTransfersOnOneConnection) {
  FixtureServer server(FixtureMode::H2);
  const auto ca = testing::Certs::get().ca_cert().string();
  std::vector<std::shared_ptr<Transfer>> transfers;
  for (int i = 0; i < 16; ++i) {
    auto easy = request(server.url("/delay/50"));
    // The fixture's certificate comes from its own authority, so without this file certificate
    // checking would fail the connection.
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, ca.c_str());
    transfers.push_back(multi->start(std::move(easy)));
  }
  auto versions = run(io, [&]() -> asio::awaitable<std::vector<HttpVersion>> {
    std::vector<HttpVersion> v;
    // All 16 are already under way, so waiting for them in turn is enough: a result that arrives
    // early is kept by its transfer until asked for.
    for (auto& t : transfers) {
      auto h = co_await t->head();
      EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().debug());
      auto b = co_await t->collect();
      EXPECT_EQ(b.value_or(""), "ok");
      v.push_back(h ? h->version : HttpVersion::Unknown);
    }
    co_return v;
  }());
  for (auto v : versions) EXPECT_EQ(v, HttpVersion::Http2);
  EXPECT_EQ(server.stats().connections, 1);
}

TEST_F(CrossThreadTransferTest, ManyConcurrentTransfersFromSeveralThreads) {
  FixtureServer server;
  const int kTransfers = 200;
  std::atomic<int> good{0};
  // Without the guard the threads could find io without work and return from run() before the
  // first coroutine is spawned.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < kTransfers; ++i) {
    // Four threads run io, and the strand keeps the steps of one coroutine from running at the
    // same time.
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, [&, strand, i]() -> asio::awaitable<void> {
      // Sizes run from 1000 to 8363 (199 * 37 more) and all differ, so a body handed to the wrong
      // transfer is noticed.
      const size_t n = 1000 + static_cast<size_t>(i) * 37;
      auto t = multi->start(request(server.url("/bytes/" + std::to_string(n))));
      auto got = co_await stream_all(t);
      if (got.head.status == 200 && got.body == testing::fixture_bytes(n)) ++good;
    }, asio::detached);
  }
  // Lets run() return once the last coroutine is done; the joins then make the count final.
  work.reset();
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kTransfers);
  EXPECT_TRUE(drained(*multi));
}

TEST_F(CrossThreadTransferTest, CancelEndsPendingAndLaterWaits) {
  FixtureServer server;
  // Cancelled from the consumer between chunks.
  {
    auto t = multi->start(request(server.url("/drip?chunks=200&size=10&interval=20")));
    auto [first, after] = run(io, [&]() -> asio::awaitable<std::pair<bool, ChunkResult>> {
      auto h = co_await t->head();
      auto c = co_await t->next_chunk();
      t->cancel();
      t->cancel();
      co_return std::pair{h.has_value() && c.has_value() && *c, co_await t->next_chunk()};
    }());
    EXPECT_TRUE(first);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is_cancelled());
    EXPECT_EQ(after.error().display(), "request cancelled");
  }
  // Cancelled from another thread while the consumer waits.
  {
    auto t = multi->start(request(server.url("/stall-after-head")));
    std::thread canceller;
    auto result = run(io, [&]() -> asio::awaitable<ChunkResult> {
      auto h = co_await t->head();
      EXPECT_TRUE(h.has_value());
      // The thread holds its own reference, so the transfer is still there after the pause.
      canceller = std::thread([t] {
        std::this_thread::sleep_for(50ms);
        t->cancel();
      });
      co_return co_await t->next_chunk();
    }());
    // Joined before the ASSERT, which can leave the test early: destroying a joinable std::thread
    // terminates the program.
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_cancelled());
  }
  EXPECT_TRUE(drained(*multi));
}

TEST_F(CrossThreadTransferTest, AsioCancellationAbandonsTheWaitAndCancelsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  FixtureServer server;
  auto t = multi->start(request(server.url("/stall-before-head")));
  auto [timer_won, later] = run(io, [&]() -> asio::awaitable<std::pair<bool, HeadResult>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The operator takes the side that completes first and cancels the other; index 1 is the
    // timer. The head never comes, so its wait is the one withdrawn, and the second head() then
    // finds the transfer cancelled.
    auto raced = co_await (t->head() || timer.async_wait(asio::use_awaitable));
    co_return std::pair{raced.index() == 1, co_await t->head()};
  }());
  EXPECT_TRUE(timer_won);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().is_cancelled());
  EXPECT_TRUE(drained(*multi));
}

TEST_F(CrossThreadTransferTest, DroppedTransferIsReleasedMidBody) {
  FixtureServer server;
  {
    auto t = multi->start(request(server.url("/drip?chunks=1000&size=100&interval=5")));
    auto ok = run(io, [&]() -> asio::awaitable<bool> {
      auto h = co_await t->head();
      auto c = co_await t->next_chunk();
      co_return h.has_value() && c.has_value();
    }());
    EXPECT_TRUE(ok);
  }
  // cancel() was not called: giving up the last reference has to be enough to take the transfer
  // off the multi.
  EXPECT_TRUE(drained(*multi));
  // A transfer dropped unstarted, and the multi itself dropped with work still queued.
  multi->start(request(server.url("/stall-before-head")));
  multi.reset();
}

TEST_F(CrossThreadTransferTest, TransferKeepsItsMultiAlive) {
  FixtureServer server;
  auto t = multi->start(request(server.url("/bytes/10")));
  std::weak_ptr<CurlMulti> weak = multi;
  multi.reset();
  // The transfer keeps its multi alive.
  EXPECT_FALSE(weak.expired());
  auto body = run(io, t->collect());
  EXPECT_EQ(body.value_or(""), testing::fixture_bytes(10));
  // This was the last reference in the test that kept the multi alive, so weak can expire from
  // here on.
  t.reset();
  // The multi's thread may still be finishing the round that handed the body over.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// A runtime destroyed while one of its tasks waits on a transfer: the wait is withdrawn and the
// task's frame goes with the runtime. A transfer the task owned is cancelled; one held elsewhere
// goes on, its completion reaches no freed runtime (ASan watches), and its result is still there
// for a later wait.
TEST_F(CrossThreadTransferTest, RuntimeDestroyedWhileATaskWaitsOnATransfer) {
  FixtureServer server;
  for (bool task_owns : {true, false}) {
    SCOPED_TRACE(task_owns ? "owned by the task" : "held outside the task");
    // The loop below waits for the count of "held" to leave zero, which tells something only if
    // each round starts afresh.
    server.reset();
    // Held by the server until a second request joins it.
    auto t = multi->start(request(server.url("/concurrency?until=2&hold=60000&key=held")));
    // Moved into the task's closure below, so probe expires only when that closure is destroyed
    // with the runtime.
    auto frame_alive = std::make_shared<int>(0);
    std::weak_ptr<int> probe = frame_alive;
    {
      Runtime rt(1);
      std::promise<void> waiting;
      // When the task owns the transfer, the move leaves the outer t null, so t is used again only
      // in the other round.
      rt.spawn([t = task_owns ? std::move(t) : t, keep = std::move(frame_alive), &waiting]() -> asio::awaitable<void> {
        waiting.set_value();
        co_await t->head();
        ADD_FAILURE() << "the wait outlived its runtime";
      });
      // The worker is joined on the way out, so the wait is installed by then.
      waiting.get_future().wait();
      while (server.count("held") == 0) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(probe.expired());
    if (!task_owns) {
      server.control("/concurrency?until=2&hold=1000");
      EXPECT_TRUE(drained(*multi));
      // The transfer completed with nobody waiting, so this first successful wait has to find the
      // stored result, on another context than the destroyed one.
      auto head = run(io, t->head());
      ASSERT_TRUE(head.has_value()) << head.error().debug();
      EXPECT_EQ(head->status, 200);
    }
    // Holds in both rounds: an owned transfer is dropped with the task's frame, and one held
    // outside has already completed.
    EXPECT_TRUE(drained(*multi));
  }
}


}  // namespace
}  // namespace tessark
