/*
 * Tests the two halves of NetworkQualityMonitor: the round-trip statistics over a sliding window,
 * and the HEAD probes that feed it. The statistics tests put samples in directly, with a stub as
 * the probe function, while the probe tests use a real server. A probe that succeeds adds one
 * sample and a failed one adds none, so the sample count shows which answers were accepted.
 */
#include "http/observability/network_quality_monitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using testing::FixtureServer;

// A fresh monitor for each call keeps one case's samples out of the next one's window.
RttStats stats_of(const std::vector<uint64_t>& samples) {
  NetworkQualityMonitor monitor([](std::string) -> asio::awaitable<Result<uint64_t>> { co_return 0; });
  for (uint64_t s : samples) monitor.record_sample(s);
  return monitor.stats();
}

TEST(RttStatsTest, WindowStatisticsTruncateAndSlide) {
  struct Case {
    std::vector<uint64_t> samples;
    RttStats expected;
  };
  std::vector<uint64_t> fifty_one;
  for (uint64_t i = 1; i <= 51; ++i) fifty_one.push_back(i);
  // Jitter is the mean distance from the truncated average, truncated again. For 10, 20, 30 the
  // distances 10, 0, 10 give 20 / 3 = 6. For 2..51 the average is 1325 / 50 = 26, the distances
  // add up to 625, and 625 / 50 gives 12.
  const std::vector<Case> cases = {
      {{}, RttStats{}},
      {{42}, {.avg_rtt_ms = 42, .min_rtt_ms = 42, .max_rtt_ms = 42, .jitter_ms = 0, .sample_count = 1}},
      {{10, 20, 30}, {.avg_rtt_ms = 20, .min_rtt_ms = 10, .max_rtt_ms = 30, .jitter_ms = 6, .sample_count = 3}},
      {{10, 11}, {.avg_rtt_ms = 10, .min_rtt_ms = 10, .max_rtt_ms = 11, .jitter_ms = 0, .sample_count = 2}},
      // The 51st sample pushes out the first: 2..51.
      {fifty_one, {.avg_rtt_ms = 26, .min_rtt_ms = 2, .max_rtt_ms = 51, .jitter_ms = 12, .sample_count = 50}},
      // Sums that do not fit 64 bits still average correctly.
      {{UINT64_MAX, UINT64_MAX},
       {.avg_rtt_ms = UINT64_MAX, .min_rtt_ms = UINT64_MAX, .max_rtt_ms = UINT64_MAX, .jitter_ms = 0, .sample_count = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.samples));
    RttStats s = stats_of(c.samples);
    EXPECT_EQ(s, c.expected) << "avg " << s.avg_rtt_ms << " jitter " << s.jitter_ms << " min " << s.min_rtt_ms
                             << " max " << s.max_rtt_ms << " n " << s.sample_count;
  }
}

TEST(RttStatsTest, CachedStatsFollowNewSamples) {
  NetworkQualityMonitor monitor([](std::string) -> asio::awaitable<Result<uint64_t>> { co_return 0; });
  monitor.record_sample(100);
  EXPECT_EQ(monitor.stats().avg_rtt_ms, 100u);
  // Read again with no new sample in between, so a cached result must equal the computed one; the
  // next sample then has to replace it.
  EXPECT_EQ(monitor.stats().avg_rtt_ms, 100u);
  monitor.record_sample(300);
  EXPECT_EQ(monitor.stats().avg_rtt_ms, 200u);
  EXPECT_EQ(monitor.stats().jitter_ms, 100u);
}

// One server serves the whole suite and keeps its state between tests, while each test gets a
// fresh runtime.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Two results are nested: the outer one fails when the task did not finish, the inner one is the
  // probe's verdict. The suffix is only a view, so its characters must stay valid until block_on
  // returns.
  Result<uint64_t> probe(NetworkQualityMonitor& m, std::string base, std::string_view suffix = "") {
    auto r = runtime_.block_on(m.probe(std::move(base), suffix));
    if (!r) return fail(TessarkError::internal("probe never finished"));
    return std::move(*r);
  }
  static FixtureServer* server_;
  Runtime runtime_{2};
};
FixtureServer* ProbeTest::server_ = nullptr;

TEST_F(ProbeTest, AnswersThatCountAndThoseThatDoNot) {
  // Request counts are checked below, so traffic from other tests on the shared server must not be
  // included.
  server_->reset();
  NetworkQualityMonitor monitor;
  // The suffix lands in the query here, so the route stays the same.
  EXPECT_TRUE(probe(monitor, server_->url("/status/204?key=p&x="), "/").has_value());
  EXPECT_TRUE(probe(monitor, server_->origin(), "/").has_value());  // 404 "no route": the server answered
  EXPECT_EQ(monitor.stats().sample_count, 2u);
  EXPECT_NE(server_->requests("p").find("\"method\":\"HEAD\""), std::string::npos) << server_->requests("p");

  // The fixture is asked for a body, but a response to HEAD carries none, so the error's body
  // stays empty.
  auto status_500 = probe(monitor, server_->url("/status/500?body=boom"));
  ASSERT_FALSE(status_500.has_value());
  EXPECT_EQ(status_500.error().kind(), TessarkError::Kind::HttpError);
  EXPECT_EQ(status_500.error().status(), 500);
  EXPECT_EQ(status_500.error().body(), "");

  // A redirect is an answer of its own: the probe never goes on to another URL.
  auto redirected = probe(monitor, server_->url("/redirect/302?to=/status/204%3Fkey%3Dr"));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().status(), 302);
  EXPECT_EQ(server_->count("r"), 0);

  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  auto refused = probe(monitor, dead, "/");
  ASSERT_FALSE(refused.has_value());
  // Without an HTTP answer the kind is Internal, and the text names the method and the full URL,
  // suffix included.
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::Internal);
  EXPECT_TRUE(refused.error().text().starts_with("HEAD " + dead + "/: ")) << refused.error().text();
  // Something must follow the prefix, so that the cause is not lost.
  EXPECT_GT(refused.error().text().size(), ("HEAD " + dead + "/: ").size());

  auto unparsable = probe(monitor, "not a url", "/");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().text().starts_with("HEAD not a url/: ")) << unparsable.error().text();

  // Still the 2 from the start: none of the four failures left a sample.
  EXPECT_EQ(monitor.stats().sample_count, 2u);
}

TEST_F(ProbeTest, ServerThatNeverAnswersFailsTheProbe) {
  NetworkQualityMonitor monitor;
  // The test sets no time limit, so the probe has to give up by itself for this call to return.
  auto stalled = probe(monitor, server_->url("/stall-before-head"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), TessarkError::Kind::Internal);
  EXPECT_TRUE(stalled.error().text().starts_with("HEAD ")) << stalled.error().text();
  EXPECT_EQ(monitor.stats().sample_count, 0u);
}

}  // namespace
}  // namespace tessark
