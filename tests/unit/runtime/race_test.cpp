#include "runtime/race.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "paused_worker.h"
#include "runtime/bounded_channel.h"
#include "runtime/cancellation_token.h"
#include "runtime/fifo_semaphore.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace {

asio::awaitable<int> hold_then(FifoSemaphore sem, CancellationToken never) {
  auto permit = co_await sem.acquire();
  co_await never.wait();
  co_return 1;
}

// On a runtime of one thread the work runs in the caller's coroutine, elsewhere it is spawned:
// both roads report the same.
TEST(RaceTest, WorkOrTokensReportsExactlyOneOutcomeAndCleansUpTheLoser) {
  for (size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    Runtime rt(threads);
    FifoSemaphore sem(1);
    CancellationToken request, root, never;

    auto quick = []() -> asio::awaitable<int> { co_return 42; };
    auto won = rt.block_on(race_with_tokens(quick(), request, root));
    ASSERT_TRUE(won);
    EXPECT_EQ(won->winner, RaceWinner::Work);
    EXPECT_EQ(won->value, 42);

    // The work takes the permit and then hangs; cancelling the root token from another thread ends
    // the race, and the permit the abandoned work held is back by the time it returns. The caller
    // goes on waiting for other things afterwards: the cancellation was the work's, not its own.
    std::thread canceller([&] {
      while (never.waiter_count() == 0) std::this_thread::yield();
      root.cancel();
    });
    auto lost = rt.block_on([&]() -> asio::awaitable<RaceOutcome<int>> {
      auto raced = co_await race_with_tokens(hold_then(sem, never), request, root);
      co_await sleep_for_ms(1);
      co_return raced;
    }());
    canceller.join();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->winner, RaceWinner::OtherToken);
    EXPECT_FALSE(lost->value);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(never.waiter_count(), 0u);
    EXPECT_EQ(request.waiter_count(), 0u);

    // The caller's own cancellation still reaches work that runs inside a race.
    CancellationToken hang;
    auto outer = rt.block_on(
        first_of(race_with_tokens(hold_then(sem, hang), CancellationToken(), CancellationToken()), sleep_for_ms(5)));
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->index(), 1u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(hang.waiter_count(), 0u);
  }
}

// A token already cancelled and a permit already free: first_of may report either, but over many
// tries it reports both, and never leaks the permit. race_with_tokens lets a token cancelled
// before the start win without starting the work.
TEST(RaceTest, TiesAreBrokenEitherWayWithoutLeaks) {
  Runtime rt(2);
  FifoSemaphore sem(1);
  CancellationToken cancelled;
  cancelled.cancel();
  auto counts = rt.block_on([&]() -> asio::awaitable<std::pair<int, int>> {
    int work = 0, token = 0;
    for (int i = 0; i < 400; ++i) {
      auto r = co_await first_of(sem.acquire(), cancelled.wait());
      (r.index() == 0 ? work : token)++;
    }
    co_return std::pair{work, token};
  }());
  ASSERT_TRUE(counts);
  EXPECT_GT(counts->first, 0);
  EXPECT_GT(counts->second, 0);
  EXPECT_EQ(sem.available(), 1u);

  for (bool request_token : {true, false}) {
    bool started = false;
    auto started_work = [&]() -> asio::awaitable<int> {
      started = true;
      co_return 1;
    };
    auto r = request_token ? rt.block_on(race_with_tokens(started_work(), cancelled, CancellationToken()))
                           : rt.block_on(race_with_tokens(started_work(), CancellationToken(), cancelled));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->winner, request_token ? RaceWinner::Token : RaceWinner::OtherToken);
    EXPECT_FALSE(started);
  }
}

// A job waiting for room in a full channel is withdrawn when its wait is cancelled, also when the
// room appears at the same moment: it never arrives later.
TEST(RaceTest, CancelledSendIsWithdrawn) {
  Runtime rt(1);
  auto [tx, rx] = BoundedChannel<int>::create(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  CancellationToken token;
  std::promise<bool> cancelled;
  rt.spawn([&, tx = tx]() -> asio::awaitable<void> {
    auto r = co_await race_with_tokens(tx.send(2), token, CancellationToken());
    cancelled.set_value(r.cancelled());
  });
  while (rx.waiter_count() == 0 || token.waiter_count() == 0) std::this_thread::yield();
  {
    PausedWorker pause(rt);
    token.cancel();
    EXPECT_EQ(rx.try_receive(), 1);  // room for the blocked send
  }
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(rx.waiter_count(), 0u);
}

// Races inside races (a time limit around a token race) stay consistent when the outer one ends
// first; the TSan build checks the cross-thread hand-offs.
TEST(RaceTest, NestedRacesUnwindCleanly) {
  for (size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    Runtime rt(threads);
    CancellationToken a, b;
    FifoSemaphore sem(1);
    auto r = rt.block_on([&]() -> asio::awaitable<int> {
      int timed_out = 0;
      for (int i = 0; i < 200; ++i) {
        auto inner = race_with_tokens(hold_then(sem, CancellationToken()), a, b);
        auto limited = co_await with_timeout_ms(std::move(inner), 0);
        timed_out += !limited.has_value();
      }
      co_return timed_out;
    }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 200);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(a.waiter_count() + b.waiter_count(), 0u);
  }
}

// A runtime destroyed while its tasks are inside races: the waiting callers' frames go with it,
// not only the branches' (the race's state and its caller held each other), so what a caller
// held is released and a reply it owed reaches its receiver as dropped.
TEST(RaceTest, DestroyedRuntimeFreesTheCallersOfPendingRaces) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*race)(CancellationToken never);
  };
  const Case cases[] = {
      {"first_of",
       [](CancellationToken never) -> asio::awaitable<void> {
         co_await first_of(never.wait(), sleep_for_ms(3'600'000));
       }},
      {"with_timeout_ms",
       [](CancellationToken never) -> asio::awaitable<void> { co_await with_timeout_ms(never.wait(), 3'600'000); }},
      {"race_with_tokens",
       [](CancellationToken never) -> asio::awaitable<void> {
         co_await race_with_tokens(never.wait(), CancellationToken(), CancellationToken());
       }},
  };
  Runtime observer(1);
  for (size_t threads : {1u, 2u})
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " on " << threads);
    CancellationToken never;
    auto [tx, rx] = Oneshot<int>::create();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> probe = held;
    {
      Runtime rt(threads);
      rt.spawn([&c, never, tx = std::move(tx), held = std::move(held)]() mutable -> asio::awaitable<void> {
        co_await c.race(never);
        tx.send(1);
      });
      while (never.waiter_count() == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(probe.expired());
    auto got = observer.block_on(rx.receive());
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST(TimeoutsTest, LimitsAndSaturation) {
  Runtime rt(2);
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  struct Case {
    uint64_t limit_ms;
    bool expect_value;
  };
  CancellationToken never;
  for (Case c : {Case{UINT64_MAX, true}, Case{60'000, true}}) {
    auto r = rt.block_on(with_timeout_ms(quick(), c.limit_ms));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.expect_value) << c.limit_ms;
  }
  auto hung = rt.block_on(with_timeout_ms(never.wait(), 5));
  ASSERT_TRUE(hung);
  EXPECT_FALSE(hung->has_value());

  // An enormous sleep neither overflows nor fires; it ends when it is cancelled.
  auto slept = rt.block_on(with_timeout_ms(sleep_for(std::chrono::steady_clock::duration::max()), 1));
  ASSERT_TRUE(slept);
  EXPECT_FALSE(slept->has_value());
  auto short_sleep = rt.block_on(sleep_for_ms(1));
  ASSERT_TRUE(short_sleep);
  EXPECT_TRUE(*short_sleep);
}

}  // namespace
}  // namespace tessark
