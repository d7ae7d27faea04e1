#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <asio/detail/call_stack.hpp>
#include <asio/detail/scheduler_operation.hpp>
#include <asio/detail/scheduler_thread_info.hpp>
#include <asio/detail/thread_context.hpp>

#include "runtime/runtime.h"

namespace tessark {

// A runtime of one thread whose context is driven by a host's event loop instead of a worker of
// its own: the host watches descriptor() for readability and calls drive() on its thread whenever
// it is readable. Everything that can make work ready (a post from any thread, a timer, a socket)
// makes the descriptor readable, so the host never has to poll.
class LoopRuntime {
 public:
  LoopRuntime();
  LoopRuntime(const LoopRuntime&) = delete;
  LoopRuntime& operator=(const LoopRuntime&) = delete;

  Runtime& runtime() { return runtime_; }
  int descriptor() const { return descriptor_; }

  // On the host's thread, never from inside itself: runs `start` as the runtime's worker (what it
  // posts runs in the same round, with no wake-up), then whatever is ready, without blocking.
  // `readable`: the host saw the descriptor readable, so the reactor has events to hand over.
  // Returns the number of handlers run.
  template <class Start>
  size_t drive(bool readable, Start&& start) {
    if (stopped_) return 0;
    Round round(*this);
    std::forward<Start>(start)();
    return round.run(readable);
  }
  size_t drive(bool readable) {
    return drive(readable, [] {});
  }

  // Nothing runs afterwards; work posted later stays queued and is never run.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  using CallStack = asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;

  // One round on the host's thread, with the one thread record the runtime keeps for it: asio
  // recycles coroutine frames and handlers through that record, and a record made per round (as
  // io_context::poll() makes one) would hand every one of them back to the allocator.
  class Round {
   public:
    explicit Round(LoopRuntime& loop);
    size_t run(bool look_at_reactor);

   private:
    LoopRuntime& loop_;
    Runtime::Drive as_worker_;
    CallStack::context in_context_;
  };

  Runtime runtime_;
  asio::detail::scheduler_thread_info thread_{};
  asio::detail::scheduler_operation* reactor_task_ = nullptr;  // the reactor's place in the queue
  int descriptor_ = -1;
  bool stopped_ = false;
};

}  // namespace tessark
