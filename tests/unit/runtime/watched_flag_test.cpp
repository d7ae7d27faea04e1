/*
 * Checks a flag with a sending and a receiving end, where changed() gives true for a set not yet
 * seen and false once the sender is gone. Comparing the optional from block_on() directly with
 * true or false also fails the test if the runtime gave no result.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>

#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"
#include "runtime/watched_flag.h"

namespace tessark {
namespace {

TEST(WatchedFlagTest, EverySetIsAChangeAndTheSenderLeavingEndsTheWaits) {
  Runtime rt(2);
  auto [tx, rx] = WatchedFlag::create();
  EXPECT_FALSE(rx.value());
  // Sets made before the wait are seen together, once.
  tx.send(true);
  tx.send(true);
  EXPECT_EQ(rt.block_on(rx.changed()), true);
  EXPECT_TRUE(rx.value());

  // Setting the value it already has still wakes a waiter.
  std::promise<void> waiting;
  auto woke = std::async(std::launch::async, [&] {
    return rt.block_on([&]() -> asio::awaitable<bool> {
      auto change = rx.changed();
      waiting.set_value();
      co_return co_await std::move(change);
    }());
  });
  waiting.get_future().wait();
  // Gives the wait time to park. Should the send still come first, the wait returns true anyway,
  // as an unseen set is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tx.send(true);
  EXPECT_EQ(woke.get(), true);

  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.changed()), false);
}

TEST(WatchedFlagTest, ACancelledWaitLeavesTheNextChangeToTheNextWait) {
  Runtime rt(2);
  auto [tx, rx] = WatchedFlag::create();
  // Nothing was set, so the sleep wins and changed() is abandoned; it must not consume the set
  // that follows.
  auto raced = rt.block_on(first_of(rx.changed(), sleep_for_ms(1)));
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->index(), 1u);
  tx.send(true);
  EXPECT_EQ(rt.block_on(rx.changed()), true);
  EXPECT_TRUE(rx.value());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace
}  // namespace tessark
