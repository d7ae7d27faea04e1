#include "http/scheduler/priority_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/paused_worker.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace {

// The queue serves any result type; a stand-in keeps this test clear of the request records.
struct HttpResponse {
  uint16_t status = 0;
};
using JobResult = Result<HttpResponse>;
using Queue = PriorityQueue<HttpResponse>;

// What the jobs of one test saw: how many ran at once, and in which order they started.
struct Probe {
  std::atomic<int> inflight{0};
  std::atomic<int> peak{0};
  std::mutex mu;
  std::vector<int> started;

  std::vector<int> order() {
    std::lock_guard lock(mu);
    return started;
  }
};

asio::awaitable<JobResult> job(std::shared_ptr<Probe> probe, int tag, uint64_t run_ms) {
  {
    std::lock_guard lock(probe->mu);
    probe->started.push_back(tag);
  }
  int now = ++probe->inflight;
  int seen = probe->peak.load();
  while (now > seen && !probe->peak.compare_exchange_weak(seen, now)) {
  }
  struct Leave {
    Probe* p;
    ~Leave() { --p->inflight; }
  } leave{probe.get()};
  if (run_ms > 0) co_await sleep_for_ms(run_ms);
  HttpResponse r;
  r.status = static_cast<uint16_t>(200 + tag);
  co_return r;
}

std::future<JobResult> start(Runtime& rt, const Queue& q, asio::awaitable<JobResult> work, uint8_t priority,
                             uint64_t timeout_ms, std::vector<CancellationToken> watch = {}) {
  auto promise = std::make_shared<std::promise<JobResult>>();
  auto future = promise->get_future();
  asio::co_spawn(rt.make_strand(), q.submit(std::move(work), priority, timeout_ms, std::move(watch)),
                 [promise](std::exception_ptr e, JobResult r) {
                   if (e) r = fail(TessarkError::internal("exception"));
                   promise->set_value(std::move(r));
                 });
  return future;
}

std::string error_text(const JobResult& r) { return r ? "ok" : r.error().display(); }

void wait_queued(const Queue& q, size_t n) {
  while (q.queued() < n) std::this_thread::yield();
}

TEST(PriorityQueueTest, PermitsLimitHowManyJobsRunAtOnce) {
  for (uint32_t limit : {1u, 2u}) {
    Runtime rt(4);
    Queue q(rt, limit, 30000);
    auto probe = std::make_shared<Probe>();
    std::vector<std::future<JobResult>> results;
    for (int i = 0; i < 5; ++i) results.push_back(start(rt, q, job(probe, i, 30), 5, 30000));
    for (auto& f : results) EXPECT_TRUE(f.get().has_value());
    EXPECT_EQ(probe->peak.load(), static_cast<int>(limit)) << "limit " << limit;
    // Each permit goes back just after its result was handed over; a lost one would hang here.
    while (q.available_permits() != limit) std::this_thread::yield();
  }
}

// The limit runs only from the permit on: the waiting job exceeds its limit in the queue and still
// succeeds, the job that runs too long gets QueueTimeout and gives its permit back.
TEST(PriorityQueueTest, TimeLimitStartsWithThePermitAndFreesIt) {
  Runtime rt(2);
  Queue q(rt, 1, 30000);
  auto probe = std::make_shared<Probe>();
  auto first = start(rt, q, job(probe, 0, 300), 5, 30000);
  while (probe->order().empty()) std::this_thread::yield();
  auto waiter = start(rt, q, job(probe, 1, 1), 5, 100);
  EXPECT_TRUE(first.get().has_value());
  auto w = waiter.get();
  ASSERT_TRUE(w.has_value()) << error_text(w);
  EXPECT_EQ(w->status, 201);

  auto slow = start(rt, q, job(probe, 2, 60000), 5, 100);
  auto r = slow.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TessarkError::Kind::QueueTimeout);
  EXPECT_EQ(r.error().display(), "queue timeout after 100ms");
  auto after = start(rt, q, job(probe, 3, 0), 5, 100).get();
  EXPECT_TRUE(after.has_value()) << error_text(after);
  EXPECT_EQ(probe->inflight.load(), 0);
}

TEST(PriorityQueueTest, HugeTimeLimitMeansNone) {
  Runtime rt(1);
  Queue q(rt, 1, UINT64_MAX);
  auto probe = std::make_shared<Probe>();
  auto r = start(rt, q, job(probe, 0, 5), 5, UINT64_MAX).get();
  EXPECT_TRUE(r.has_value()) << error_text(r);
}

// Jobs that sit in the lanes together leave high first; jobs already taken out keep their order.
TEST(PriorityQueueTest, HighLaneIsDrainedFirst) {
  Runtime queue_rt(1);
  Runtime submit_rt(2);
  Queue q(queue_rt, 1, 30000);
  auto probe = std::make_shared<Probe>();
  std::vector<std::future<JobResult>> results;
  {
    PausedWorker paused(queue_rt);
    results.push_back(start(submit_rt, q, job(probe, 1, 0), 5, 30000));
    wait_queued(q, 1);
    results.push_back(start(submit_rt, q, job(probe, 2, 0), 3, 30000));
    wait_queued(q, 2);
    results.push_back(start(submit_rt, q, job(probe, 3, 0), 2, 30000));
    wait_queued(q, 3);
    results.push_back(start(submit_rt, q, job(probe, 4, 0), 0, 30000));
    wait_queued(q, 4);
  }
  for (auto& f : results) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(probe->order(), (std::vector<int>{3, 4, 1, 2}));

  // Once the normal jobs have been started, a later high one waits behind them for a permit.
  probe = std::make_shared<Probe>();
  results.clear();
  auto blocker = start(submit_rt, q, job(probe, 0, 100), 5, 30000);
  while (probe->order().empty()) std::this_thread::yield();
  {
    PausedWorker paused(queue_rt);
    results.push_back(start(submit_rt, q, job(probe, 1, 0), 5, 30000));
    wait_queued(q, 1);
    results.push_back(start(submit_rt, q, job(probe, 2, 0), 5, 30000));
    wait_queued(q, 2);
  }
  while (q.queued() != 0) std::this_thread::yield();
  results.push_back(start(submit_rt, q, job(probe, 3, 0), 1, 30000));
  EXPECT_TRUE(blocker.get().has_value());
  for (auto& f : results) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(probe->order(), (std::vector<int>{0, 1, 2, 3}));
}

// A job whose tokens were cancelled while it waited is dropped when its permit comes, unsent.
TEST(PriorityQueueTest, CancelledJobIsDroppedUnrun) {
  Runtime rt(2);
  Queue q(rt, 1, 30000);
  auto probe = std::make_shared<Probe>();
  CancellationToken token;
  auto blocker = start(rt, q, job(probe, 0, 100), 5, 30000);
  while (probe->order().empty()) std::this_thread::yield();
  auto doomed = start(rt, q, job(probe, 1, 0), 5, 30000, {CancellationToken(), token});
  auto next = start(rt, q, job(probe, 2, 0), 5, 30000);
  token.cancel();
  EXPECT_TRUE(blocker.get().has_value());
  auto d = doomed.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "internal error: task cancelled");
  EXPECT_TRUE(next.get().has_value());
  EXPECT_EQ(probe->order(), (std::vector<int>{0, 2}));
}

// The dispatcher's runtime goes away: a job waiting for a permit ends as "task cancelled", and
// later submissions are refused at once instead of waiting for nobody.
TEST(PriorityQueueTest, RuntimeGoneEndsWaitsAndClosesTheQueue) {
  Runtime submit_rt(2);
  auto queue_rt = std::make_unique<Runtime>(1);
  Queue q(*queue_rt, 0, 30000);  // no permit ever
  auto probe = std::make_shared<Probe>();
  std::future<JobResult> waiting;
  {
    PausedWorker paused(*queue_rt);
    waiting = start(submit_rt, q, job(probe, 1, 0), 5, 60000);
    wait_queued(q, 1);
  }
  while (q.queued() != 0) std::this_thread::yield();
  queue_rt.reset();
  EXPECT_EQ(error_text(waiting.get()), "internal error: task cancelled");
  EXPECT_EQ(error_text(start(submit_rt, q, job(probe, 2, 0), 5, 100).get()), "internal error: queue closed");
  EXPECT_TRUE(probe->order().empty());
}

// The dispatcher's runtime goes away while a job runs under its time limit: the job task goes with
// it (its permit comes back) and the submitter hears "task cancelled" instead of waiting forever.
TEST(PriorityQueueTest, RuntimeGoneEndsARunningJob) {
  Runtime submit_rt(2);
  auto queue_rt = std::make_unique<Runtime>(1);
  Queue q(*queue_rt, 1, 3'600'000);
  auto probe = std::make_shared<Probe>();
  auto running = start(submit_rt, q, job(probe, 1, 3'600'000), 5, 3'600'000);
  while (probe->inflight.load() == 0) std::this_thread::yield();
  queue_rt.reset();
  ASSERT_EQ(q.available_permits(), 1u) << "the job task outlived its runtime";
  EXPECT_EQ(error_text(running.get()), "internal error: task cancelled");
}

// Jobs run where they were submitted when that is the home or a helper; jobs from elsewhere fill
// the home up to its share, then go to the least busy helper. The permits hold across them all.
TEST(PriorityQueueTest, JobsSpreadToHelpersWhenTheHomeIsBusy) {
  Runtime helper_a(1);
  Runtime helper_b(1);
  Runtime home(1);
  Runtime elsewhere(2);
  Queue q(home, 5, 30000, {&helper_a, &helper_b}, 2);
  std::mutex mu;
  std::vector<std::pair<int, const Runtime*>> ran;
  std::atomic<int> inflight{0};
  std::atomic<int> peak{0};
  auto where = [&](int tag, uint64_t run_ms) -> asio::awaitable<JobResult> {
    {
      std::lock_guard lock(mu);
      ran.emplace_back(tag, Runtime::current());
    }
    int now = ++inflight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    co_await sleep_for_ms(run_ms);
    --inflight;
    co_return HttpResponse{static_cast<uint16_t>(200 + tag)};
  };
  std::vector<std::future<JobResult>> results;
  for (int i = 0; i < 7; ++i) {
    results.push_back(start(elsewhere, q, where(i, 300), 5, 30000));
    if (i >= 5) continue;  // no permit left: these wait
    for (;;) {  // started one by one, in order
      std::lock_guard lock(mu);
      if (ran.size() == static_cast<size_t>(i + 1)) break;
    }
  }
  for (auto& f : results) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(peak.load(), 5);
  std::vector<std::pair<int, const Runtime*>> expected{{0, &home},     {1, &home},     {2, &helper_a}, {3, &helper_b},
                                                       {4, &helper_a}};
  std::vector<std::pair<int, const Runtime*>> first(ran.begin(), ran.begin() + 5);
  EXPECT_EQ(first, expected);
  // The last two waited for permits, which came back from any of the runtimes.
  EXPECT_EQ(ran.size(), 7u);

  auto from_helper = start(helper_b, q, where(7, 0), 5, 30000).get();
  EXPECT_TRUE(from_helper.has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(ran.back(), (std::pair<int, const Runtime*>{7, &helper_b}));
  while (q.available_permits() != 5) std::this_thread::yield();
}

// A job submitted on a helper starts there at once while nothing waits in the lanes, even with the
// dispatcher held up; with a job waiting there it queues behind it.
TEST(PriorityQueueTest, AJobFromAHelperSkipsTheLanesOnlyWhenTheyAreEmpty) {
  Runtime helper(1);
  Runtime home(1);
  Runtime elsewhere(2);
  Queue q(home, 4, 30000, {&helper}, 2);
  auto probe = std::make_shared<Probe>();
  std::vector<std::future<JobResult>> results;
  {
    PausedWorker paused(home);
    EXPECT_TRUE(start(helper, q, job(probe, 1, 0), 5, 30000).get().has_value());
    results.push_back(start(elsewhere, q, job(probe, 2, 0), 5, 30000));
    wait_queued(q, 1);
    results.push_back(start(helper, q, job(probe, 3, 0), 5, 30000));
    while (q.queued() < 2 && probe->order().size() < 2) std::this_thread::yield();
    EXPECT_EQ(probe->order(), (std::vector<int>{1}));
  }
  for (auto& f : results) EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(probe->order(), (std::vector<int>{1, 2, 3}));
}

// A job that starts where it is submitted runs in the waiting coroutine: the same outcomes as a job
// task (its time limit, a job that throws), and a waiter that gives up calls the job off, so its
// permit is back when the wait ends.
TEST(PriorityQueueTest, AJobRunInPlaceKeepsTheOutcomesOfAJobTask) {
  Runtime home(1);
  Queue q(home, 1, 30000);
  auto throws = []() -> asio::awaitable<JobResult> {
    co_await sleep_for_ms(1);
    throw std::runtime_error("job failed");
  };
  EXPECT_EQ(error_text(start(home, q, throws(), 5, 30000).get()), "internal error: task cancelled");
  EXPECT_EQ(q.available_permits(), 1u);

  auto probe = std::make_shared<Probe>();
  const std::string timed_out = error_text(start(home, q, job(probe, 1, 3'600'000), 5, 20).get());
  EXPECT_NE(timed_out.find("20"), std::string::npos) << timed_out;
  EXPECT_EQ(probe->inflight.load(), 0);
  EXPECT_EQ(q.available_permits(), 1u);

  CancellationToken token;
  std::promise<bool> cancelled;
  asio::co_spawn(home.make_strand(), [&]() -> asio::awaitable<void> {
    auto raced = co_await race_with_tokens(q.submit(job(probe, 2, 3'600'000), 5, 30000), token, CancellationToken());
    cancelled.set_value(raced.cancelled());
  }, asio::detached);
  while (probe->inflight.load() == 0) std::this_thread::yield();
  EXPECT_EQ(q.available_permits(), 0u);
  token.cancel();
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_EQ(probe->inflight.load(), 0);
  EXPECT_EQ(q.available_permits(), 1u);
}

}  // namespace
}  // namespace tessark
