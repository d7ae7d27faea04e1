/*
 * Runs the periodic quality task with scripted probes and checks the events it emits and the ways
 * it ends. Each test moves a monitor, a sink and a WatchedFlag receiver into the task, starts it
 * on a strand and waits on a future for its end. Probes run on runtime threads, so counters are
 * atomic and Events takes a lock. The sender stays with the test, to stop the task and to see
 * whether its receiver is gone.
 */
#include "http/observability/quality_monitor_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"
#include "runtime/watched_flag.h"

namespace tessark {
namespace {

// Far longer than a task needs to stop; reaching it means the task hangs.
constexpr auto kHangGuard = std::chrono::seconds(30);

struct Events {
  std::mutex mu;
  std::vector<std::string> names, payloads;
  void add(std::string_view name, std::string json) {
    // Name and payload go in under one lock, so both vectors keep the same length and order.
    std::lock_guard lock(mu);
    names.emplace_back(name);
    payloads.push_back(std::move(json));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return payloads;
  }
};

// Shared ownership lets the test read the events after the task, and the sink with it, has gone.
QualityEventSink sink_into(std::shared_ptr<Events> events) {
  return [events](std::string_view name, std::string json) { events->add(name, std::move(json)); };
}

// Runs the task on `rt` and gives a future of its end.
std::future<void> start(Runtime& rt, asio::awaitable<void> task) {
  return asio::co_spawn(rt.make_strand(), std::move(task), asio::use_future);
}

TEST(QualityMonitorTaskTest, ReportsEachChangeOfLevelOnce) {
  Runtime rt(2);
  auto [sender, receiver] = WatchedFlag::create();
  auto events = std::make_shared<Events>();
  // Good; Good again (no event); a failure (no sample); Poor; Poor while the average falls; Good.
  const std::vector<Result<uint64_t>> script = {100, 120, fail(TessarkError::internal("down")), 1080, 0, 0, 0, 0, 0};
  auto calls = std::make_shared<std::atomic<size_t>>(0);
  // Points at the test's own sender, since the probe lambda copies what it captures.
  auto* stop = &sender;
  NetworkQualityMonitor monitor([=](std::string url) -> asio::awaitable<Result<uint64_t>> {
    EXPECT_EQ(url, "http://127.0.0.1:1/base/");
    size_t i = (*calls)++;
    if (i < script.size()) co_return script[i];
    // Signals once, on the tenth call; later calls fail and so leave the statistics as they are.
    if (i == script.size()) stop->send(true);
    co_return fail(TessarkError::internal("script over"));
  });
  auto done = start(rt, quality_monitor_task(std::move(monitor), "http://127.0.0.1:1/base", 1, sink_into(events),
                                             std::move(receiver)));
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  // Reads names without the lock, which works because the task has ended by now.
  EXPECT_EQ(events->names, (std::vector<std::string>{"quality_change", "quality_change", "quality_change"}));
  // The second event comes from jitter, not from the average: 433 alone would be Fair, but a
  // jitter of 1293 / 3 = 431 makes it Poor. The third needs four zeros, as 1300 / 6 = 216 is still
  // in the jitter band and 1300 / 7 = 185 is below it. The fifth zero gives 162, still Good and so
  // no event.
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
    auto [sender, receiver] = WatchedFlag::create();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto events = std::make_shared<Events>();
    // An interval of 0 means no monitoring: the task ends by itself, without a probe, an event or
    // a signal.
    auto done = start(rt, quality_monitor_task(always_100(calls), "u", 0, sink_into(events), std::move(receiver)));
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(*calls, 0);
    EXPECT_TRUE(events->all().empty());
    EXPECT_FALSE(sender.receiver_alive());
  }
  {
    // A false value only restarts the wait: the task probes on after it.
    auto [sender, receiver] = WatchedFlag::create();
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
    EXPECT_GE(*calls, 3);
    // Every probe gives 100, so the level is set once and does not change again.
    EXPECT_EQ(events->all().size(), 1u);
  }
  {
    // True while the task waits for its next tick (an hour away) ends it with no further event.
    auto [sender, receiver] = WatchedFlag::create();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto events = std::make_shared<Events>();
    auto done = start(rt, quality_monitor_task(always_100(calls), "u", 3'600'000, sink_into(events),
                                               std::move(receiver)));
    // Waits for the first event so that the signals below reach a task that is already between two
    // ticks.
    for (int i = 0; i < 3000 && events->all().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(events->all().size(), 1u);
    sender.send(false);
    sender.send(true);
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(events->all().size(), 1u);
  }
}

TEST(QualityMonitorTaskTest, CancellationAbandonsAProbeInFlight) {
  Runtime rt(2);
  auto [sender, receiver] = WatchedFlag::create();
  auto events = std::make_shared<Events>();
  auto started = std::make_shared<std::promise<void>>();
  NetworkQualityMonitor monitor([started](std::string) -> asio::awaitable<Result<uint64_t>> {
    // Tells the test that the probe is in flight; the sleep after it outlasts the hang guard, so
    // only cancellation can end the task in time.
    started->set_value();
    co_await sleep_for_ms(3'600'000);
    co_return 1;
  });
  CancellationToken abort;
  // Ends when either side does. The token is a copy, yet cancel() on the test's own token reaches
  // it.
  auto race = [](asio::awaitable<void> task, CancellationToken token) -> asio::awaitable<void> {
    co_await first_of(std::move(task), token.wait());
  };
  auto done = start(rt, race(quality_monitor_task(std::move(monitor), "u", 1, sink_into(events), std::move(receiver)),
                             abort));
  ASSERT_EQ(started->get_future().wait_for(kHangGuard), std::future_status::ready);
  abort.cancel();
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(events->all().empty());
  // The sender sent nothing here; it serves to show that the dropped task released its receiver.
  EXPECT_FALSE(sender.receiver_alive());
}

}  // namespace
}  // namespace tessark
