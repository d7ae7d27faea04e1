/*
 * Tests a runtime whose work runs on a host thread, which polls a descriptor and calls drive()
 * when it is readable. drive_until() plays that host, so the tests using it pass only if posted
 * work, timers and replies from other threads make the descriptor readable. The rest check what a
 * single round runs, which runtime is current during it, and that nothing runs after stop().
 */
#include "runtime/loop_runtime.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/oneshot.h"

namespace tessark {
namespace {

// True only when poll() reports input; a timeout (0) and an error (-1) both count as not readable.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

// Drives the loop as a host would: waits for the descriptor, then runs a round, until `done`.
template <class Done>
bool drive_until(LoopRuntime& loop, Done done, int max_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Driving only on readiness is the point: work that failed to signal the descriptor would not
    // run, and the deadline would turn that into a failure. The 50 ms limit lets `done` and the
    // deadline be checked again.
    if (readable_within(loop.descriptor(), 50)) loop.drive(true);
  }
  return true;
}

TEST(LoopRuntimeTest, WorkFromAnyThreadOrATimerMakesTheDescriptorReadable) {
  LoopRuntime loop;
  loop.drive(true);
  EXPECT_FALSE(readable_within(loop.descriptor(), 0));

  // A post from another thread, after an idle round and after a busy one.
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> ran{false};
    std::thread other([&] { asio::post(loop.runtime().executor(), [&] { ran = true; }); });
    other.join();
    EXPECT_TRUE(drive_until(loop, [&] { return ran.load(); })) << "round " << round;
  }

  // A timer started on the loop, with nothing else to wake it.
  bool fired = false;
  asio::steady_timer timer(loop.runtime().context());
  timer.expires_after(std::chrono::milliseconds(30));
  timer.async_wait([&](asio::error_code) { fired = true; });
  loop.drive(false);
  EXPECT_FALSE(fired);
  EXPECT_TRUE(drive_until(loop, [&] { return fired; }));
}

TEST(LoopRuntimeTest, ARoundRunsWhatItsStartPostsAndTheHostThreadIsTheWorker) {
  LoopRuntime loop;
  Runtime* seen = nullptr;
  bool serial = false;
  const size_t ran = loop.drive(false, [&] {
    loop.runtime().spawn([&]() -> asio::awaitable<void> {
      seen = Runtime::current();
      serial = Runtime::serial_here() == &loop.runtime();
      co_return;
    });
  });
  EXPECT_GE(ran, 1u);
  EXPECT_EQ(seen, &loop.runtime());
  EXPECT_TRUE(serial);
  // Once drive() returns, the host thread is an ordinary thread again with no current runtime.
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(loop.runtime().running_in_this_thread());
}

TEST(LoopRuntimeTest, AWaitAnsweredFromAnotherThreadResumesOnTheHostThread) {
  LoopRuntime loop;
  auto [tx, rx] = Oneshot<int>::create();
  std::optional<int> got;
  std::thread::id resumed_on;
  // `rx` moves twice, into the start callback and then into the task, because the task outlives
  // this round and must own what it waits on.
  loop.drive(false, [&, rx = std::move(rx)]() mutable {
    loop.runtime().spawn([&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      got = co_await rx.receive();
      resumed_on = std::this_thread::get_id();
    });
  });
  EXPECT_FALSE(got);
  std::thread other([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(7);
  });
  EXPECT_TRUE(drive_until(loop, [&] { return got.has_value(); }));
  other.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(LoopRuntimeTest, AfterStopNothingRuns) {
  LoopRuntime loop;
  bool ran = false;
  loop.stop();
  asio::post(loop.runtime().executor(), [&] { ran = true; });
  EXPECT_EQ(loop.drive(true), 0u);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tessark
