#include "runtime/fifo_semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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
// runtime, and a later try_acquire cannot overtake them.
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
      auto permit = co_await sem.acquire();
      {
        std::lock_guard lock(mu);
        order.push_back(permit ? i : -1);
      }
      if (++finished == kWaiters) all_done.set_value();
    });
    while (sem.waiter_count() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  held->release();
  EXPECT_FALSE(sem.try_acquire()) << "a released permit must go to the oldest waiter";
  all_done.get_future().wait();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(sem.available(), 1u);
}

// The grant and the cancellation of a waiting acquire happen at the same moment, over and over:
// whichever wins, the permit ends up back in the semaphore and no waiter stays queued.
TEST(FifoSemaphoreTest, CancelledAcquireNeverLosesAPermit) {
  Runtime rt(4);
  FifoSemaphore sem(1);
  int granted = 0, cancelled = 0;
  for (int i = 0; i < 1500; ++i) {
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    CancellationToken token;
    std::atomic<bool> go{false};
    std::thread signaller([&] {
      while (!go.load()) std::this_thread::yield();
      if (i % 2) {
        token.cancel();
        held->release();
      } else {
        held->release();
        token.cancel();
      }
    });
    auto r = rt.block_on([&]() -> asio::awaitable<bool> {
      auto wait = sem.acquire();
      go = true;
      auto outcome = co_await race_with_tokens(std::move(wait), token, CancellationToken());
      co_return !outcome.cancelled() && *outcome.value;
    }());
    signaller.join();
    ASSERT_TRUE(r);
    (*r ? granted : cancelled)++;
    ASSERT_EQ(sem.available(), 1u) << "iteration " << i;
    ASSERT_EQ(sem.waiter_count(), 0u) << "iteration " << i;
  }
  EXPECT_GT(granted + cancelled, 0);
}

}  // namespace
}  // namespace tessark
