/*
 * Tests the round-trip statistics, the quality levels drawn from them, single HEAD probes and the
 * periodic task that turns probes into "quality_change" events. The statistics tests feed samples
 * in by hand, the ProbeTest cases send requests to a fixture server shared by the suite, and the
 * task tests swap the probe for a scripted coroutine. Those tasks run on a strand of a two-thread
 * Runtime while the test thread waits on a future. Events collects what the sink receives; a
 * shutdown signal, an interval of zero or a cancellation token ends the task.
 */
#include "http/observability/network_quality.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"
#include "support/fixture_server.h"
#include "support/ports.h"

namespace tessark {
namespace {

using testing::FixtureServer;
// Upper bound for waiting on a task, so that one that does not end fails an assertion instead of
// blocking the test for good.
constexpr auto kHangGuard = std::chrono::seconds(30);

// The probe function is there only to satisfy the constructor: samples go in through
// record_sample, so it does not run here.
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
  // Average and jitter are cut to whole numbers, and jitter is the mean distance from the average
  // after that cut. For 10, 20, 30 the distances 10, 0, 10 sum to 20, and 20 / 3 gives 6. For 10,
  // 11 the average 10.5 becomes 10, and the distances 0 and 1 give 1 / 2 = 0. For 2..51 the sum
  // 1325 / 50 gives 26, the distances sum to 625, and jitter is 12.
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
  // A second read with no new sample must repeat the answer. The 300 recorded next must then show
  // at once: a stale cached value would still say 100.
  EXPECT_EQ(monitor.stats().avg_rtt_ms, 100u);
  monitor.record_sample(300);
  EXPECT_EQ(monitor.stats().avg_rtt_ms, 200u);
  // Both samples lie 100 away from the average of 200.
  EXPECT_EQ(monitor.stats().jitter_ms, 100u);
}

TEST(QualityLevelTest, LevelRuleAtItsBounds) {
  struct Case {
    uint64_t avg, jitter;
    QualityLevel level;
  };
  // The average picks the level, with 80, 200, 500 and 1000 each belonging to the worse side. In
  // the band from 200 to 499 a jitter of 150 turns Fair into Poor, while an average of 150 stays
  // Good even with jitter 900.
  const std::vector<Case> cases = {
      {0, 0, QualityLevel::Excellent},  {79, 0, QualityLevel::Excellent}, {80, 0, QualityLevel::Good},
      {199, 0, QualityLevel::Good},     {150, 900, QualityLevel::Good},   {200, 149, QualityLevel::Fair},
      {200, 150, QualityLevel::Poor},   {499, 0, QualityLevel::Fair},     {499, 149, QualityLevel::Fair},
      {500, 0, QualityLevel::Poor},     {999, 0, QualityLevel::Poor},     {1000, 0, QualityLevel::Bad},
  };
  for (const auto& c : cases) {
    // A sample_count of 1 marks the statistics as filled. It matters for the 0/0 case: the same
    // zeros with no samples give Bad, not Excellent, as checked after the loop.
    RttStats s{.avg_rtt_ms = c.avg, .jitter_ms = c.jitter, .sample_count = 1};
    EXPECT_EQ(to_string(level_from_stats(s)), to_string(c.level)) << c.avg << "/" << c.jitter;
  }
  EXPECT_EQ(level_from_stats(RttStats{}), QualityLevel::Bad);
  // The first argument is the previous level, empty when there is none yet, and the second is the
  // current one.
  EXPECT_EQ(to_string(quality_trend(std::nullopt, QualityLevel::Good)), "unknown");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Poor, QualityLevel::Good)), "improving");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Good, QualityLevel::Poor)), "degrading");
  EXPECT_EQ(to_string(quality_trend(QualityLevel::Fair, QualityLevel::Fair)), "stable");
  EXPECT_EQ(to_string(ConnectionType::Unknown), "Unknown");
}

// ---- probes against a real server

class ProbeTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, while runtime_ is new for each test because gtest builds a
  // fresh fixture object every time.
  static void SetUpTestSuite() { server_ = new FixtureServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Two layers can fail here: block_on may come back empty, and the probe's own Result may hold an
  // error. The empty case is turned into an Internal error so that tests have a single Result to
  // check.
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
  // The server outlives single tests, so requests left from an earlier one could otherwise blur
  // the lookups by key below.
  server_->reset();
  NetworkQualityMonitor monitor;
  // The suffix lands in the query here, so the route stays the same.
  EXPECT_TRUE(probe(monitor, server_->url("/status/204?key=p&x="), "/").has_value());
  EXPECT_TRUE(probe(monitor, server_->origin(), "/").has_value());  // 404 "no route": the server answered
  EXPECT_EQ(monitor.stats().sample_count, 2u);
  EXPECT_NE(server_->requests("p").find("\"method\":\"HEAD\""), std::string::npos) << server_->requests("p");

  auto status_500 = probe(monitor, server_->url("/status/500?body=boom"));
  ASSERT_FALSE(status_500.has_value());
  EXPECT_EQ(status_500.error().kind(), TessarkError::Kind::HttpError);
  EXPECT_EQ(status_500.error().status(), 500);
  // An answer to HEAD carries no body, so the error's body is empty although the URL asks for
  // "boom".
  EXPECT_EQ(status_500.error().body(), "");

  // A redirect is an answer of its own: the probe never goes on to another URL.
  auto redirected = probe(monitor, server_->url("/redirect/302?to=/status/204%3Fkey%3Dr"));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().status(), 302);
  // The escapes %3F and %3D keep "?key=r" inside the value of "to". Had the probe followed the
  // redirect, the request would have been counted under r.
  EXPECT_EQ(server_->count("r"), 0);

  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::free_port());
  auto refused = probe(monitor, dead, "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), TessarkError::Kind::Internal);
  EXPECT_TRUE(refused.error().text().starts_with("HEAD " + dead + "/: ")) << refused.error().text();
  // The prefix alone is not enough: some cause must follow it.
  EXPECT_GT(refused.error().text().size(), ("HEAD " + dead + "/: ").size());

  auto unparsable = probe(monitor, "not a url", "/");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_TRUE(unparsable.error().text().starts_with("HEAD not a url/: ")) << unparsable.error().text();

  // None of the four failed probes added a sample; the two from the start are still the only ones.
  EXPECT_EQ(monitor.stats().sample_count, 2u);
}

TEST_F(ProbeTest, ServerThatNeverAnswersFailsTheProbe) {
  NetworkQualityMonitor monitor;
  auto stalled = probe(monitor, server_->url("/stall-before-head"));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), TessarkError::Kind::Internal);
  // The prefix tells the probe's own error from the fixture's "probe never finished", which is of
  // kind Internal too.
  EXPECT_TRUE(stalled.error().text().starts_with("HEAD ")) << stalled.error().text();
  EXPECT_EQ(monitor.stats().sample_count, 0u);
}

// ---- the periodic task, driven by scripted round-trip times

struct Events {
  // Guards both vectors, since the sink runs on a runtime thread while a test may poll all() from
  // its own.
  std::mutex mu;
  std::vector<std::string> names, payloads;
  void add(std::string_view name, std::string json) {
    std::lock_guard lock(mu);
    names.emplace_back(name);
    payloads.push_back(std::move(json));
  }
  // Returns a copy made under the lock, so the caller can compare it while the task goes on adding
  // events.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return payloads;
  }
};

// The sink holds a share of the Events, which keeps them alive for as long as the task keeps the
// sink.
QualityEventSink sink_into(std::shared_ptr<Events> events) {
  return [events](std::string_view name, std::string json) { events->add(name, std::move(json)); };
}

// Runs the task on `rt` and gives a future of its end.
std::future<void> start(Runtime& rt, asio::awaitable<void> task) {
  // The strand keeps the task's steps from overlapping although the runtime has two threads.
  return asio::co_spawn(rt.make_strand(), std::move(task), asio::use_future);
}

TEST(QualityMonitorTaskTest, ReportsEachChangeOfLevelOnce) {
  Runtime rt(2);
  auto [sender, receiver] = make_shutdown_signal();
  auto events = std::make_shared<Events>();
  // Good; Good again (no event); a failure (no sample); Poor; Poor while the average falls; Good.
  const std::vector<Result<uint64_t>> script = {100, 120, fail(TessarkError::internal("down")), 1080, 0, 0, 0, 0, 0};
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  // The probe captures this pointer by value and signals through the test's own sender, which
  // therefore has to outlive the task.
  auto* stop = &sender;
  NetworkQualityMonitor monitor([=](std::string url) -> asio::awaitable<Result<uint64_t>> {
    // The base was given without a final slash; the task probes it with one added.
    EXPECT_EQ(url, "http://127.0.0.1:1/base/");
    // The counter sits behind a shared pointer because by-value captures are const in a lambda
    // that is not mutable.
    size_t i = (*calls)++;
    if (i < script.size()) co_return script[i];
    // The call after the last scripted one asks for shutdown. Any later call only fails, and a
    // failure adds no sample, so the reported levels cannot shift while the task winds down.
    if (i == script.size()) stop->send(true);
    co_return fail(TessarkError::internal("script over"));
  });
  auto done = start(rt, quality_monitor_task(std::move(monitor), "http://127.0.0.1:1/base", 1, sink_into(events),
                                             std::move(receiver)));
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(events->names, (std::vector<std::string>{"quality_change", "quality_change", "quality_change"}));
  // Payloads are compared as text, so key order counts. 100, 120 and 1080 average 1300 / 3 = 433,
  // with distances 333 + 313 + 647 = 1293 and jitter 431, hence Poor. Each 0 then lowers the
  // average: 325, 260 and 216 have jitters of 377, 328 and 287 and stay Poor, until 1300 / 7 = 185
  // falls below 200 and gives Good whatever the jitter of 255.
  EXPECT_EQ(events->all(), (std::vector<std::string>{
                               R"({"avg_rtt_ms":100,"jitter_ms":0,"level":"Good","previous_level":null,"sample_count":1,"trend":"unknown"})",
                               R"({"avg_rtt_ms":433,"jitter_ms":431,"level":"Poor","previous_level":"Good","sample_count":3,"trend":"degrading"})",
                               R"({"avg_rtt_ms":185,"jitter_ms":255,"level":"Good","previous_level":"Poor","sample_count":7,"trend":"improving"})",
                           }));
}

TEST(QualityMonitorTaskTest, ShutdownSignalAndIntervalZero) {
  Runtime rt(2);
  auto always_100 = [](std::shared_ptr<std::atomic<int>> calls) {
    return NetworkQualityMonitor([calls](std::string) -> asio::awaitable<Result<uint64_t>> {
      ++*calls;
      co_return 100;
    });
  };

  {
    auto [sender, receiver] = make_shutdown_signal();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto events = std::make_shared<Events>();
    auto done = start(rt, quality_monitor_task(always_100(calls), "u", 0, sink_into(events), std::move(receiver)));
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(*calls, 0);
    EXPECT_TRUE(events->all().empty());
    // The finished task has let go of its receiver, which the sender can see.
    EXPECT_FALSE(sender.receiver_alive());
  }
  {
    // A false value only restarts the wait: the task probes on after it.
    auto [sender, receiver] = make_shutdown_signal();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto events = std::make_shared<Events>();
    auto* signal = &sender;
    NetworkQualityMonitor monitor([calls, signal](std::string) -> asio::awaitable<Result<uint64_t>> {
      int n = ++*calls;
      if (n == 2) signal->send(false);
      if (n == 3) signal->send(true);
      co_return 100;
    });
    auto done = start(rt, quality_monitor_task(std::move(monitor), "u", 1, sink_into(events), std::move(receiver)));
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    // A lower bound only, as the test does not fix how soon the task notices the signal sent from
    // inside a probe.
    EXPECT_GE(*calls, 3);
    EXPECT_EQ(events->all().size(), 1u);
  }
  {
    // True while the task waits for its next tick (an hour away) ends it with no further event.
    auto [sender, receiver] = make_shutdown_signal();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto events = std::make_shared<Events>();
    auto done = start(rt, quality_monitor_task(always_100(calls), "u", 3'600'000, sink_into(events),
                                               std::move(receiver)));
    // Polls for up to 3000 * 10 ms = 30 s. The event also shows that the first probe runs at once
    // and not after the hour-long interval.
    for (int i = 0; i < 3000 && events->all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(events->all().size(), 1u);
    sender.send(false);
    sender.send(true);
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    // Still one call: neither the false nor the true set off another probe.
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(events->all().size(), 1u);
  }
}

TEST(QualityMonitorTaskTest, CancellationAbandonsAProbeInFlight) {
  Runtime rt(2);
  auto [sender, receiver] = make_shutdown_signal();
  auto events = std::make_shared<Events>();
  auto started = std::make_shared<std::promise<void>>();
  NetworkQualityMonitor monitor([started](std::string) -> asio::awaitable<Result<uint64_t>> {
    // A promise can be set only once, which fits here because the first probe sleeps for an hour
    // and no second one begins.
    started->set_value();
    co_await sleep_for_ms(3'600'000);
    co_return 1;
  });
  CancellationToken abort;
  // Task and token are parameters and not captures, so they move into the coroutine's own frame
  // and live as long as it does.
  auto race = [](asio::awaitable<void> task, CancellationToken token) -> asio::awaitable<void> {
    co_await first_of(std::move(task), token.wait());
  };
  auto done = start(rt, race(quality_monitor_task(std::move(monitor), "u", 1, sink_into(events), std::move(receiver)),
                             abort));
  // Cancelling before the probe has begun would test something else, so the test waits for it
  // first.
  ASSERT_EQ(started->get_future().wait_for(kHangGuard), std::future_status::ready);
  abort.cancel();
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(events->all().empty());
  // Abandoning the task must also destroy what it owned, the receiver included.
  EXPECT_FALSE(sender.receiver_alive());
}

}  // namespace
}  // namespace tessark
