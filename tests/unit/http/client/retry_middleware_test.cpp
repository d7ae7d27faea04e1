/*
 * Checks when a failed request is sent again, how long the wait before it is, and what the caller
 * gets when the retries run out. The backoff tests call the wait calculation directly with a
 * chosen random value, so no time passes. The others use a fixture server that counts requests by
 * the key in the URL, which shows how often a request was really sent, and a shared counter for
 * the retries that the client itself reports.
 */
#include "http/client/retry_middleware.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/timeouts.h"
#include "support/fixture_server.h"
#include "support/ports.h"
#include "transport_test_support.h"

namespace tessark {
namespace {

using testing::FixtureMode;
using testing::FixtureServer;
using namespace transport_test;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A rejected config is recorded as a test failure and gives a null pointer. The tests use the
// result without looking, so the limits passed in must be ones that from_config accepts.
std::shared_ptr<const RetryMiddleware> middleware(BackoffKind kind, uint64_t min_ms, uint64_t max_ms) {
  RetryConfig c;
  c.backoff = kind;
  c.min_backoff_ms = min_ms;
  c.max_backoff_ms = max_ms;
  auto m = RetryMiddleware::from_config(c, {});
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().debug());
  return m ? *m : nullptr;
}

TEST(RetryBackoff, GrowsFromMinimumToMaximumWithoutOverflow) {
  auto fixed = middleware(BackoffKind::Fixed, 100, 10);  // max below min is fine: not used
  auto expo = middleware(BackoffKind::Exponential, 100, 250);
  for (uint32_t n : {0u, 1u, 5u}) EXPECT_EQ(fixed->backoff(n, 0.5), ms(100));
  // The wait doubles from the minimum with each retry: 100, then 200, then 400 cut to the maximum
  // of 250. Retry 40 must still give 250, although its doubling no longer fits in 32 bits.
  EXPECT_EQ(expo->backoff(0, 0.5), ms(100));
  EXPECT_EQ(expo->backoff(1, 0.5), ms(200));
  EXPECT_EQ(expo->backoff(2, 0.5), ms(250));
  EXPECT_EQ(expo->backoff(40, 0.5), ms(250));

  // The growth factor saturates at 2^32 - 1 and the product at the cap; nothing wraps to short waits.
  auto huge = middleware(BackoffKind::Exponential, 1000, UINT64_MAX);
  // 1000 ms times 2^31 is about 68 years and still comes out exactly. One step further is about
  // 136 years, which is past the cap.
  EXPECT_EQ(huge->backoff(31, 0), ms(1000ull << 31));
  EXPECT_EQ(huge->backoff(32, 0), huge->max_interval()) << "136 years is beyond the cap";
  auto years = middleware(BackoffKind::Exponential, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(years->backoff(3, 0), years->max_interval());
  // Comparing with max_interval alone would also pass if the cap itself were tiny, so this checks
  // that it is more than a year.
  EXPECT_GT(years->backoff(3, 0), std::chrono::hours(24 * 365));

  auto jitter = middleware(BackoffKind::DecorrelatedJitter, 100, 10000);
  // The jittered wait is the random value times the doubled minimum: for retry 2 that is 0.5 times
  // 400. A random value of 0 gives no wait at all, and so does a minimum of 0.
  EXPECT_EQ(jitter->backoff(2, 0.5), ms(200));
  EXPECT_EQ(jitter->backoff(2, 0.0), ms(0));
  EXPECT_EQ(middleware(BackoffKind::DecorrelatedJitter, 0, 10)->backoff(3, 0.9), ms(0));
}

// The limits contradict each other only for the kinds that grow, so these fail when the middleware
// is made, while the fixed kind above takes a maximum of 10 with a minimum of 100.
TEST(RetryBackoff, GrowingKindsRefuseAMaximumBelowTheMinimum) {
  for (auto kind : {BackoffKind::Exponential, BackoffKind::DecorrelatedJitter}) {
    RetryConfig c;
    c.backoff = kind;
    c.min_backoff_ms = 500;
    c.max_backoff_ms = 100;
    auto m = RetryMiddleware::from_config(c, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), TessarkError::Kind::InvalidConfig);
  }
}

class RetryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(FixtureMode::Http); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server is shared by the suite, so its counts are cleared before each test. Otherwise the
  // exact numbers would depend on which tests ran earlier.
  void SetUp() override { server_->reset(); }
  // max_attempts counts the retries and not the sends, so retry(3) allows four requests. The
  // default wait of 1 ms keeps the tests quick.
  static std::string retry(int attempts, uint64_t backoff_ms = 1) {
    return R"({"retry":{"max_attempts":)" + std::to_string(attempts) + R"(,"min_backoff_ms":)" +
           std::to_string(backoff_ms) + "}}";
  }
  static inline FixtureServer* server_ = nullptr;
};

TEST_F(RetryTest, AlwaysFailingServerIsSentMaxAttemptsPlusOneTimes) {
  auto counter = std::make_shared<RetryCounter>(0);
  Client client(retry(3), counter);
  auto res = client.get(server_->url("/status/503?key=always"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind(), TessarkError::Kind::HttpError) << "the last 503 comes back as the response";
  EXPECT_EQ(res.error().status(), 503);
  EXPECT_EQ(server_->count("always"), 4);
  EXPECT_EQ(server_->stats().connections, 1) << "short answers are read out, so retries reuse the connection";
  EXPECT_EQ(counter->load(), 3u);

  // The same counter is handed to a second client, and it must stay at 3, since a client without
  // retries adds nothing.
  Client once(retry(0), counter);
  EXPECT_FALSE(once.get(server_->url("/status/503?key=once")).has_value());
  EXPECT_EQ(server_->count("once"), 1);
  EXPECT_EQ(counter->load(), 3u);
}

TEST_F(RetryTest, OnlyRetryableStatusesAreSentAgain) {
  // Two sends mean that the status was retried once. That holds for 408, 429 and the range from
  // 500 to 599, including codes without a standard meaning, and 600 is already outside.
  struct Case {
    int status;
    int sends;
  } cases[] = {{404, 1}, {400, 1}, {600, 1}, {200, 1}, {408, 2}, {429, 2}, {500, 2}, {501, 2}, {599, 2}};
  Client client(retry(1));
  for (const auto& c : cases) {
    // A key for each status keeps the counts apart, as all cases go to the same server.
    const std::string key = "s" + std::to_string(c.status);
    (void)client.get(server_->url("/status/" + std::to_string(c.status) + "?key=" + key));
    EXPECT_EQ(server_->count(key), c.sends) << c.status;
  }
}

TEST_F(RetryTest, RefusedConnectionsAreRetriedThenReportedAsExhausted) {
  auto counter = std::make_shared<RetryCounter>(0);
  // Nothing is expected to listen on the free port, so the connection is refused at once.
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  auto res = Client(retry(3), counter).get(url);
  ASSERT_FALSE(res.has_value());
  // With no response to hand back, the failure is wrapped: it gives the number of sends, 3 retries
  // plus the first, and the last error inside. A 503 that outlasts its retries comes back as an
  // HttpError instead.
  ASSERT_EQ(res.error().kind(), TessarkError::Kind::RetryExhausted) << res.error().debug();
  EXPECT_EQ(res.error().attempts(), 4u);
  ASSERT_NE(res.error().last_error(), nullptr);
  EXPECT_EQ(res.error().last_error()->kind(), TessarkError::Kind::ConnectionError);
  EXPECT_EQ(counter->load(), 3u);

  // Without retries the failure is reported as itself.
  auto single = Client(retry(0), counter).get(url);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().kind(), TessarkError::Kind::ConnectionError);
  EXPECT_EQ(counter->load(), 3u);
}

TEST_F(RetryTest, ResetBeforeTheHeadIsRetriedAFailureInTheBodyIsNot) {
  Client client(retry(1));
  auto reset = client.get(server_->url("/reset-before-head?key=reset"));
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().kind(), TessarkError::Kind::RetryExhausted) << reset.error().debug();
  EXPECT_EQ(server_->count("reset"), 2);

  auto late = client.get(server_->url("/reset-after-head?bytes=5&key=late"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), TessarkError::Kind::Internal) << late.error().debug();
  // Once the head has arrived the request is not sent again, although a retry was still available.
  EXPECT_EQ(server_->count("late"), 1);

  // A time-out before the head is transient too.
  auto slow = request(server_->url("/stall-before-head?key=slow"));
  slow.timeout_ms = 200;
  auto timed_out = client.send(std::move(slow));
  ASSERT_FALSE(timed_out.has_value());
  ASSERT_EQ(timed_out.error().kind(), TessarkError::Kind::RetryExhausted);
  EXPECT_EQ(timed_out.error().last_error()->kind(), TessarkError::Kind::RequestTimeout);
  // The second send happens after the first has used up its 200 ms, so the limit applies to each
  // attempt and not to all of them together.
  EXPECT_EQ(server_->count("slow"), 2);
}

TEST_F(RetryTest, AbandoningTheRequestEndsAWaitAtOnce) {
  auto counter = std::make_shared<RetryCounter>(0);
  Client client(retry(3, 3600 * 1000), counter);
  // Calls send_request directly and not through the client helper, so that the whole operation can
  // be wrapped in a time limit. The server answers quickly, so the 200 ms run out during the
  // backoff wait, which is set to 3600 * 1000 ms.
  auto outcome = run(with_timeout_ms(send_request(client.transport, client.cfg, request(server_->url("/status/503?key=wait"))), 200));
  EXPECT_FALSE(outcome.has_value()) << "abandoned during the hour-long wait";
  EXPECT_EQ(server_->count("wait"), 1);
  // The counter is still zero, so a retry is counted when its wait is over and not when the wait
  // begins.
  EXPECT_EQ(counter->load(), 0u);
}

}  // namespace
}  // namespace tessark
