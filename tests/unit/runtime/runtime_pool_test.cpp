#include "runtime/runtime_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace tessark {
namespace {

TEST(RuntimePoolTest, SingleThreadedRuntimesDealtInTurn) {
  EXPECT_GE(RuntimePool::default_size(), 1u);
  EXPECT_LE(RuntimePool::default_size(), 4u);
  EXPECT_EQ(RuntimePool(0).size(), 1u);  // never empty

  RuntimePool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::set<Runtime*> seen;
  for (int i = 0; i < 6; ++i) {
    Runtime& r = pool.next();
    EXPECT_EQ(r.thread_count(), 1u);
    seen.insert(&r);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(RuntimePoolTest, CurrentOrNextKeepsWorkOnTheCallersOwnRuntime) {
  RuntimePool pool(3);
  Runtime& first = pool.next();
  auto kept = first.block_on([&pool]() -> asio::awaitable<Runtime*> { co_return &pool.current_or_next(); }());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, &first);

  // Neither a plain thread nor a runtime of another pool keeps its own: they get the next in turn.
  Runtime& second = pool.current_or_next();
  EXPECT_NE(&second, &first);
  Runtime foreign(1);
  Runtime::Enter enter(foreign);
  Runtime& third = pool.current_or_next();
  EXPECT_NE(&third, &foreign);
  EXPECT_NE(&third, &second);
  EXPECT_NE(&third, &first);
}

}  // namespace
}  // namespace tessark
