#include "runtime/consumer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"

namespace tessark {
namespace {

TEST(ConsumerBudgetTest, ChargesCountUntilDroppedAndMayGoPastTheCapacity) {
  ConsumerBudget budget(100);
  std::vector<ConsumerBudget::Charge> held;
  held.push_back(budget.charge(60));
  EXPECT_TRUE(budget.has_room());
  held.push_back(budget.charge(60));  // never refused: the producer checks for room itself
  EXPECT_FALSE(budget.has_room());
  EXPECT_EQ(budget.outstanding(), 120u);
  ConsumerBudget::Charge moved = std::move(held[0]);
  held.clear();
  EXPECT_EQ(budget.outstanding(), 60u);
  moved.release();
  moved.release();
  EXPECT_EQ(budget.outstanding(), 0u);
}

// A waiter is woken by a charge returned on another thread, only once the outstanding amount is
// below the capacity again.
TEST(ConsumerBudgetTest, RoomWaitsForTheConsumerAndHonoursCancellation) {
  Runtime rt(2);
  ConsumerBudget budget(10);
  auto a = budget.charge(5);
  auto b = budget.charge(10);
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.release();  // 10 left: still full
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(budget.outstanding(), 10u);
    b.release();
  });
  EXPECT_TRUE(rt.block_on(budget.room()).value_or(false));
  EXPECT_EQ(budget.outstanding(), 0u);
  consumer.join();

  auto full = budget.charge(10);
  CancellationToken stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.cancel();
  });
  auto outcome = rt.block_on(race_with_tokens(budget.room(), stop, CancellationToken()));
  canceller.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->cancelled());
  EXPECT_EQ(budget.outstanding(), 10u);
}

}  // namespace
}  // namespace tessark
