/*
 * Checks bounded, unbounded and oneshot channels: delivery order, what one end sees once the other
 * is gone, and what becomes of an item whose receive is cancelled. Tasks run on Runtime workers
 * while the test thread spins on waiter_count() to know that a coroutine has parked before it
 * makes the next move. Outcomes come back through std::promise or block_on(), whose own optional
 * is checked before the value inside it. An end is dropped by moving it into a short-lived block,
 * task or thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "paused_worker.h"
#include "runtime/bounded_channel.h"
#include "runtime/cancellation_token.h"
#include "runtime/oneshot.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"
#include "runtime/unbounded_channel.h"

namespace tessark {
namespace {

// Reads until receive() yields an empty optional, which is how the end of the stream shows. `rx`
// is held by reference across suspensions, so the caller must keep it alive until the coroutine
// finishes.
template <class Rx>
asio::awaitable<std::vector<int>> drain(const Rx& rx) {
  std::vector<int> got;
  while (auto v = co_await rx.receive()) got.push_back(*v);
  co_return got;
}

TEST(BoundedChannelTest, SendWaitsWhileFullAndKeepsOrder) {
  Runtime producer(2), consumer(2);
  auto [tx, rx] = BoundedChannel<int>::create(2);
  std::promise<bool> sent_all;
  // The task owns the only sender, so the stream ends when the task goes; drain() below would
  // otherwise keep waiting after item 5.
  producer.spawn([tx = std::move(tx), &sent_all]() -> asio::awaitable<void> {
    bool ok = true;
    // The capacity is 2, so 0 and 1 are queued and the send of 2 parks until drain() makes room. A
    // failed send stops further ones, as && short-circuits.
    for (int i = 0; i < 6; ++i) ok = ok && co_await tx.send(i);
    sent_all.set_value(ok);
  });
  while (rx.waiter_count() == 0) std::this_thread::yield();
  EXPECT_EQ(rx.size(), 2u);  // the third send is waiting for room

  int moved_from = 99;
  auto extra = BoundedChannel<int>::create(1);
  EXPECT_EQ(extra.first.try_send(1), SendStatus::Sent);
  EXPECT_EQ(extra.first.try_send(moved_from), SendStatus::Full);
  EXPECT_EQ(moved_from, 99);  // not taken when refused

  auto got = consumer.block_on(drain(rx));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(sent_all.get_future().get());
}

TEST(BoundedChannelTest, SendFailsOnceTheReceiverIsGone) {
  Runtime rt(2);
  auto [tx, rx] = BoundedChannel<std::shared_ptr<int>>::create(1);
  auto queued = std::make_shared<int>(1);
  auto blocked = std::make_shared<int>(2);
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(queued)), SendStatus::Sent);
  std::promise<bool> blocked_result;
  // Needs mutable: moving from a const capture would copy the pointer and leave a reference in the
  // closure.
  rt.spawn([tx, blocked, &blocked_result]() mutable -> asio::awaitable<void> {
    blocked_result.set_value(co_await tx.send(std::move(blocked)));
  });
  while (rx.waiter_count() == 0) std::this_thread::yield();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(blocked_result.get_future().get());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(3)), SendStatus::Closed);
  auto late = rt.block_on(tx.send(std::make_shared<int>(4)));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  // Nothing sent into a dead channel is kept alive by it.
  EXPECT_EQ(queued.use_count(), 1);
  while (blocked.use_count() != 1) std::this_thread::yield();
}

TEST(UnboundedChannelTest, CloseAndSenderLifetimeEndTheStreamAfterQueuedItems) {
  Runtime rt(2);
  {
    auto [tx, rx] = UnboundedChannel<int>::create();
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    rx.close();
    EXPECT_FALSE(tx.send(3));
    // `tx` is still alive here, so it is close() alone that ends this drain.
    auto got = rt.block_on(drain(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<int>{1, 2}));
  }
  {
    // The end comes only when the last copy of the sender is gone.
    auto [tx, rx] = UnboundedChannel<int>::create();
    auto copy = tx;
    std::promise<std::vector<int>> result;
    rt.spawn([&rx, &result]() -> asio::awaitable<void> { result.set_value(co_await drain(rx)); });
    // The thread takes the original sender with it; after the join only `copy` keeps the stream
    // open.
    std::thread([t = std::move(tx)] { t.send(10); }).join();
    while (rx.waiter_count() == 0) std::this_thread::yield();
    copy.send(11);
    { auto gone = std::move(copy); }
    EXPECT_EQ(result.get_future().get(), (std::vector<int>{10, 11}));
  }
}

// The competing cancellation and the item both arrive while the race is parked; the cancellation
// is seen first and wins. The receive, woken by the item, must then leave it in the channel.
TEST(UnboundedChannelTest, ReceiveLosingARaceLeavesTheItemQueued) {
  // One worker only: PausedWorker blocks a single thread, so a second one could run the wake-ups
  // before both are pending.
  Runtime rt(1);
  auto [tx, rx] = UnboundedChannel<int>::create();
  CancellationToken token;
  std::promise<bool> cancelled;
  rt.spawn([&]() -> asio::awaitable<void> {
    auto r = co_await race_with_tokens(rx.receive(), token, CancellationToken());
    cancelled.set_value(r.cancelled());
  });
  while (rx.waiter_count() == 0 || token.waiter_count() == 0) std::this_thread::yield();
  {
    PausedWorker pause(rt);
    token.cancel();
    tx.send(7);
  }
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_EQ(rx.waiter_count(), 0u);
}

// Copying a sender adds a sender; a oneshot has exactly one, so its sender is move-only.
static_assert(std::is_copy_constructible_v<BoundedChannel<int>::Sender>);
static_assert(std::is_copy_constructible_v<UnboundedChannel<int>::Sender>);
static_assert(!std::is_copy_constructible_v<Oneshot<int>::Sender>);
static_assert(!std::is_copy_constructible_v<BoundedChannel<int>::Receiver>);

TEST(OneshotTest, DeliversAcrossRuntimesOrReportsADroppedSender) {
  Runtime a(1), b(1);
  {
    auto [tx, rx] = Oneshot<std::string>::create();
    a.spawn([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      tx.send("reply");
      co_return;
    });
    auto got = b.block_on(rx.receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "reply");
  }
  {
    auto [tx, rx] = Oneshot<std::string>::create();
    std::promise<void> waiting;
    std::promise<bool> result;
    b.spawn([&]() -> asio::awaitable<void> {
      // The signal goes out before the co_await, so the drop may come before or after the wait
      // parks; the result must be empty in both cases.
      auto r = rx.receive();
      waiting.set_value();
      result.set_value((co_await std::move(r)).has_value());
    });
    waiting.get_future().wait();
    std::thread([t = std::move(tx)] {}).join();
    EXPECT_FALSE(result.get_future().get());
  }
  {
    auto [tx, rx] = Oneshot<int>::create();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // spent
  }
}

}  // namespace
}  // namespace tessark
