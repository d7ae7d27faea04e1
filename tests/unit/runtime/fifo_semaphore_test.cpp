#include "runtime/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "paused_worker.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

namespace tessark {
namespace {

TEST(FifoSemaphoreTest, PermitsReturnOnDestructionOnceEvenWhenMoved) {
  FifoSemaphore sem(2);
  {
    auto a = sem.try_acquire();
    ASSERT_TRUE(a);
    FifoSemaphore::Permit moved = std::move(*a);
    EXPECT_FALSE(*a);  // moved-from holds nothing
    auto b = sem.try_acquire();
    ASSERT_TRUE(b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
    moved = std::move(*b);  // the unit `moved` held goes back
    EXPECT_EQ(sem.available(), 1u);
    moved.release();
    moved.release();
    EXPECT_EQ(sem.available(), 2u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

// Waiters queued one after another get the permit in that order, also when some are on another
// runtime.
TEST(FifoSemaphoreTest, GrantsInRequestOrder) {
  Runtime a(3), b(3);
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);

  constexpr int kWaiters = 12;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all_done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kWaiters; ++i) {
    Runtime& rt = i % 2 ? a : b;
    rt.spawn([&, i]() -> asio::awaitable<void> {
      {
        auto permit = co_await sem.acquire();
        std::lock_guard lock(mu);
        order.push_back(permit ? i : -1);
      }
      if (++finished == kWaiters) all_done.set_value();
    });
    while (sem.waiter_count() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  held->release();
  all_done.get_future().wait();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem.available(), 1u);
}

// A returned permit belongs to the oldest waiter from that moment, even before the waiter runs:
// a try_acquire in between cannot take it.
TEST(FifoSemaphoreTest, TryAcquireCannotOvertakeAWaiter) {
  Runtime rt(1);
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  std::promise<bool> got;
  rt.spawn([&]() -> asio::awaitable<void> {
    bool ok = (co_await sem.acquire()).has_value();
    got.set_value(ok);
  });
  while (sem.waiter_count() == 0) std::this_thread::yield();
  {
    PausedWorker pause(rt);
    held->release();
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_TRUE(got.get_future().get());
}

// The permit is granted to a waiting acquire at the moment its race is lost to a cancellation,
// in both orders: the permit must come back, not stay with the abandoned wait.
TEST(FifoSemaphoreTest, GrantRacingCancellationNeverLosesThePermit) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancel, then grant" : "grant, then cancel");
    Runtime rt(1);
    FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    CancellationToken token;
    std::promise<bool> cancelled;
    rt.spawn([&]() -> asio::awaitable<void> {
      bool was_cancelled;
      {
        // A permit won by the work goes back here, before the test looks.
        auto r = co_await race_with_tokens(sem.acquire(), token, CancellationToken());
        was_cancelled = r.cancelled();
      }
      cancelled.set_value(was_cancelled);
    });
    while (sem.waiter_count() == 0 || token.waiter_count() == 0) std::this_thread::yield();
    {
      PausedWorker pause(rt);
      if (cancel_first) token.cancel();
      held->release();
      if (!cancel_first) token.cancel();
    }
    // Either outcome is fair when both arrive together; only the permit's fate is fixed.
    cancelled.get_future().get();
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiter_count(), 0u);
  }
}

// The same race under real concurrency, many times.
TEST(FifoSemaphoreTest, CancelledAcquireNeverLosesAPermitUnderStress) {
  Runtime rt(4);
  FifoSemaphore sem(1);
  for (int i = 0; i < 500; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    CancellationToken token;
    std::atomic<bool> go{false};
    std::thread signaller([&] {
      while (!go.load()) std::this_thread::yield();
      token.cancel();
      held->release();
    });
    auto r = rt.block_on([&]() -> asio::awaitable<bool> {
      go = true;
      auto outcome = co_await race_with_tokens(sem.acquire(), token, CancellationToken());
      co_return outcome.cancelled();
    }());
    signaller.join();
    ASSERT_TRUE(r);
    ASSERT_EQ(sem.available(), 1u) << "iteration " << i;
    ASSERT_EQ(sem.waiter_count(), 0u) << "iteration " << i;
  }
}

}  // namespace
}  // namespace tessark
