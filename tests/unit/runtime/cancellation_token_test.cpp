#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace {

TEST(CancellationTokenTest, CopiesShareOneFlagAndCancelIsIdempotent) {
  CancellationToken a;
  CancellationToken b = a;
  CancellationToken other;
  EXPECT_TRUE(a.same_as(b));
  EXPECT_FALSE(a.same_as(other));
  b.cancel();
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

// Waiters on two runtimes, cancelled from a plain thread: each resumes on its own runtime.
TEST(CancellationTokenTest, CancelFromAPlainThreadWakesWaitersOnTheirOwnRuntimes) {
  Runtime a(2), b(2);
  CancellationToken token;
  auto waiter = [token](Runtime& rt) {
    return [token, &rt]() -> asio::awaitable<bool> {
      bool cancelled = co_await token.wait();
      co_return cancelled && rt.running_in_this_thread();
    };
  };
  std::promise<bool> on_a, on_b;
  a.spawn([w = waiter(a), &on_a]() -> asio::awaitable<void> { on_a.set_value(co_await w()); });
  b.spawn([w = waiter(b), &on_b]() -> asio::awaitable<void> { on_b.set_value(co_await w()); });
  while (token.waiter_count() < 2) std::this_thread::yield();
  std::thread([token]() mutable { token.cancel(); }).join();
  EXPECT_TRUE(on_a.get_future().get());
  EXPECT_TRUE(on_b.get_future().get());
  EXPECT_EQ(token.waiter_count(), 0u);

  // A wait on a token that is already cancelled completes at once.
  auto late = a.block_on(token.wait());
  ASSERT_TRUE(late);
  EXPECT_TRUE(*late);
}

// Many short requests each watching the same long-lived token must not leave waiters behind.
TEST(CancellationTokenTest, AbandonedWaitsAreRemoved) {
  Runtime rt(4);
  CancellationToken root;
  auto r = rt.block_on([root]() -> asio::awaitable<int> {
    int work_won = 0;
    for (int i = 0; i < 2000; ++i) {
      auto quick = []() -> asio::awaitable<int> { co_return 1; };
      auto outcome = co_await race_with_tokens(quick(), CancellationToken(), root);
      work_won += outcome.winner == RaceWinner::Work;
    }
    co_return work_won;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2000);
  EXPECT_EQ(root.waiter_count(), 0u);

  // The same through a timer that wins while the token waits.
  auto timed = rt.block_on(with_timeout_ms(root.wait(), 1));
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed);
  EXPECT_EQ(root.waiter_count(), 0u);
}

// A cancel racing the abandonment of the wait: whichever wins, the waiter is gone afterwards
// and the wait reported exactly one outcome.
TEST(CancellationTokenTest, CancelRacingAbandonmentLeavesNoWaiter) {
  Runtime rt(4);
  for (int i = 0; i < 300; ++i) {
    CancellationToken token;
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      token.cancel();
    });
    auto r = rt.block_on([&]() -> asio::awaitable<int> {
      go = true;
      auto outcome = co_await first_of(token.wait(), sleep_for_ms(0));
      co_return static_cast<int>(outcome.index());
    }());
    canceller.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(token.waiter_count(), 0u);
  }
}

// Watches: run once on cancel (at once when already cancelled), never after being removed, and a
// Watch destroyed while cancel() runs its callback waits for the callback to return.
TEST(CancellationTokenTest, WatchesRunOnceAndOutliveNoRunningCallback) {
  CancellationToken token;
  int runs = 0;
  {
    CancellationToken::Watch removed(token, [&] { ++runs; });
  }
  CancellationToken::Watch kept(token, [&] { ++runs; });
  EXPECT_EQ(token.waiter_count(), 1u);
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(token.waiter_count(), 0u);
  CancellationToken::Watch late(token, [&] { ++runs; });
  EXPECT_EQ(runs, 2);

  CancellationToken slow;
  std::promise<void> entered, release;
  std::atomic<bool> callback_done{false};
  auto watch = std::make_unique<CancellationToken::Watch>(slow, [&] {
    entered.set_value();
    release.get_future().wait();
    callback_done = true;
  });
  std::thread canceller([&] { slow.cancel(); });
  entered.get_future().wait();
  std::thread destroyer([&] {
    watch.reset();
    EXPECT_TRUE(callback_done.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  canceller.join();
  destroyer.join();
}

}  // namespace
}  // namespace tessark
