#include "runtime/loop_runtime.h"

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/scheduler.hpp>

#include "runtime/asio_private.h"
#include "runtime/descriptor_host.h"

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>);

namespace tessark {

asio::execution_context::id DescriptorHost::id;

namespace asio_private {

struct EpollFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type member_of(EpollFd);
};
struct SchedulerMutex {
  using type = asio::detail::conditionally_enabled_mutex asio::detail::scheduler::*;
  friend type member_of(SchedulerMutex);
};
struct TaskInterrupted {
  using type = bool asio::detail::scheduler::*;
  friend type member_of(TaskInterrupted);
};
struct OpQueue {
  using type = asio::detail::op_queue<asio::detail::scheduler_operation> asio::detail::scheduler::*;
  friend type member_of(OpQueue);
};
struct PollOne {
  using type = std::size_t (asio::detail::scheduler::*)(asio::detail::conditionally_enabled_mutex::scoped_lock&,
                                                        asio::detail::scheduler_thread_info&, const asio::error_code&);
  friend type member_of(PollOne);
};

template struct Expose<EpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<SchedulerMutex, &asio::detail::scheduler::mutex_>;
template struct Expose<TaskInterrupted, &asio::detail::scheduler::task_interrupted_>;
template struct Expose<OpQueue, &asio::detail::scheduler::op_queue_>;
template struct Expose<PollOne, &asio::detail::scheduler::do_poll_one>;

}  // namespace asio_private

namespace {

using namespace asio_private;

asio::detail::scheduler& scheduler_of(Runtime& runtime) {
  return asio::use_service<asio::detail::scheduler>(runtime.context());
}

}  // namespace

LoopRuntime::LoopRuntime() : runtime_(Runtime::Driven{}) {
  // The reactor is made now, not at the first socket or timer: until then a post from another
  // thread would have nothing to interrupt.
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(runtime_.context());
  reactor.init_task();
  descriptor_ = reactor.*member_of(EpollFd{});
  thread_.private_outstanding_work = 0;
  asio::detail::scheduler& scheduler = scheduler_of(runtime_);
  {
    // Nothing else can be queued yet: the one operation is the reactor's.
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member_of(SchedulerMutex{}));
    reactor_task_ = (scheduler.*member_of(OpQueue{})).front();
  }
  Round(*this).run(false);
}

LoopRuntime::Round::Round(LoopRuntime& loop)
    : loop_(loop), as_worker_(loop.runtime_), in_context_(&scheduler_of(loop.runtime_), loop.thread_) {}

// io_context::poll() with the runtime's own thread record, except that the reactor is looked at
// only when the host saw its descriptor readable, and once: a round ends as soon as nothing but
// the reactor is left, and whatever the reactor has by then keeps the descriptor readable.
//
// Afterwards, with nothing but the reactor task queued, the scheduler's "task interrupted" flag is
// cleared: it writes the reactor's interrupter (which makes the descriptor readable) for a post
// only while that flag is clear, and clears it itself only when a thread is about to block in
// run(), so after a round a post from another thread would wait unseen. Cleared, the next post of
// any thread interrupts once; the next look at the reactor sets it again.
size_t LoopRuntime::Round::run(bool look_at_reactor) {
  asio::detail::scheduler& scheduler = scheduler_of(loop_.runtime_);
  auto& queue = scheduler.*member_of(OpQueue{});
  asio::detail::scheduler_operation* const reactor_task = loop_.reactor_task_;
  const auto poll_one = member_of(PollOne{});
  asio::error_code ec;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler.*member_of(SchedulerMutex{}));
  // What the start posted went to this thread's own queue.
  queue.push(loop_.thread_.private_op_queue);
  size_t ran = 0;
  for (;;) {
    lock.lock();
    asio::detail::scheduler_operation* front = queue.front();
    if (front == nullptr || loop_.stopped_) break;
    if (front == reactor_task && !look_at_reactor) {
      if (asio::detail::op_queue_access::next(front) == nullptr) break;
      // Handlers behind it: they run first, the reactor waits for the host.
      queue.pop();
      queue.push(reactor_task);
      continue;
    }
    const bool reactor_turn = front == reactor_task;
    if (reactor_turn) look_at_reactor = false;
    if ((scheduler.*poll_one)(lock, loop_.thread_, ec) != 0) {
      ++ran;
    } else if (!reactor_turn) {
      break;  // the context was stopped
    }
  }
  asio::detail::scheduler_operation* front = queue.front();
  const bool idle = front == reactor_task && asio::detail::op_queue_access::next(front) == nullptr;
  if (idle) scheduler.*member_of(TaskInterrupted{}) = false;
  lock.unlock();
  // Stopped, or posted while the round ended: wake the host for it.
  if (!idle) asio::use_service<asio::detail::epoll_reactor>(loop_.runtime_.context()).interrupt();
  return ran;
}

void LoopRuntime::stop() {
  stopped_ = true;
  runtime_.context().stop();
}

}  // namespace tessark
