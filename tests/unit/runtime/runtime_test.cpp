#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "runtime/cancellation_token.h"
#include "runtime/oneshot.h"

namespace tessark {
namespace {

TEST(RuntimeTest, CurrentIsTheRuntimeOnItsWorkersAndUnderEnter) {
  Runtime a(2), b(1);
  EXPECT_EQ(Runtime::current(), nullptr);

  auto on_worker = a.block_on([]() -> asio::awaitable<Runtime*> { co_return Runtime::current(); }());
  ASSERT_TRUE(on_worker);
  EXPECT_EQ(*on_worker, &a);

  {
    Runtime::Enter enter_a(a);
    EXPECT_EQ(Runtime::current(), &a);
    EXPECT_FALSE(a.running_in_this_thread());  // entering is not being a worker
    {
      Runtime::Enter enter_b(b);
      EXPECT_EQ(Runtime::current(), &b);
    }
    EXPECT_EQ(Runtime::current(), &a);
  }
  EXPECT_EQ(Runtime::current(), nullptr);
  std::thread([] { EXPECT_EQ(Runtime::current(), nullptr); }).join();
}

TEST(RuntimeTest, BlockOnRefusesOwnWorkerAndStoppedRuntime) {
  Runtime rt(1);
  auto inner = rt.block_on([&rt]() -> asio::awaitable<bool> {
    co_return !rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()).has_value();
  }());
  ASSERT_TRUE(inner);
  EXPECT_TRUE(*inner);
  rt.shutdown();
  rt.shutdown();
  EXPECT_FALSE(rt.block_on([]() -> asio::awaitable<int> { co_return 1; }()));
}

TEST(RuntimeTest, DestroyedFromItsOwnWorkerWithoutDeadlock) {
  auto rt = std::make_unique<Runtime>(3);
  Runtime* raw = rt.get();
  std::promise<bool> done;
  // spawn() still uses the runtime's executor after the task may have started: the task waits
  // until spawn() has returned before it destroys the runtime.
  std::promise<void> spawned;
  raw->spawn([&rt, &done, returned = spawned.get_future()]() -> asio::awaitable<void> {
    returned.wait();
    rt.reset();
    done.set_value(Runtime::current() == nullptr);
    co_return;
  });
  spawned.set_value();
  auto f = done.get_future();
  EXPECT_TRUE(f.get());
}

// A runtime going away while its tasks wait on primitives: the waits are withdrawn (nothing
// stays queued), the frames are destroyed (a reply the task held reaches its receiver as dropped)
// and nothing leaks (checked by the ASan build).
TEST(RuntimeTest, DestroyingARuntimeReleasesTasksParkedOnPrimitives) {
  CancellationToken never;
  Runtime observer(1);
  auto [reply_tx, reply_rx] = Oneshot<int>::create();
  {
    Runtime rt(2);
    std::promise<void> parked;
    rt.spawn([never, tx = std::move(reply_tx), &parked]() mutable -> asio::awaitable<void> {
      parked.set_value();
      co_await never.wait();
      tx.send(1);
    });
    parked.get_future().wait();
    while (never.waiter_count() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(never.waiter_count(), 0u);
  auto got = observer.block_on(reply_rx.receive());
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);  // the sender was dropped unsent
  never.cancel();       // nothing left to wake
}

TEST(RuntimeTest, SpawnedTaskThatThrowsDoesNotTakeTheRuntimeDown) {
  Runtime rt(1);
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  auto after = rt.block_on([]() -> asio::awaitable<int> { co_return 7; }());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 7);
}

}  // namespace
}  // namespace tessark
