#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/recycling_allocator.hpp>

#include "runtime/intrusive_list.h"
#include "runtime/waiter_registry.h"

namespace tessark::detail {

class WaitQueue;
struct InQueue;

// One pending wait on a runtime primitive (token, semaphore, channel). At any moment exactly one
// party owns its completion: the initiator until it queues the node, the queue while it is queued
// (guarded by the primitive's mutex), then whoever takes it out (signaller, cancellation, or the
// registry at shutdown). Completions always run on the waiter's executor, and never on the
// signaller's stack unless the signaller asks for it (deliver_here) and runs on that executor.
class WaitNode : public ListHook<WaitNode, InQueue>, public ListHook<WaitNode, InRegistry> {
 public:
  virtual ~WaitNode() = default;

  // A node lives for one wait: its memory comes from the thread's recycled blocks, as asio's own
  // operations' does, rather than from the heap each time.
  static void* operator new(std::size_t size) { return asio::recycling_allocator<std::byte>().allocate(size); }
  static void operator delete(void* p, std::size_t size) {
    asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(p), size);
  }

  // Under the owner's lock: take the node out of its queue if it is still queued; the caller then
  // owns the completion. False when somebody else already took it.
  bool claim_if_queued();
  // Registry shutdown: like claim_if_queued, without counting the claim as in flight.
  bool withdraw();

  WaitQueue* queue = nullptr;  // set while queued; guarded by *owner
  std::mutex* owner = nullptr;
  std::shared_ptr<void> keep;  // the primitive's state outlives its waits
  std::shared_ptr<WaiterRegistry::Core> registry;
};

// FIFO of nodes; every member is called with the owner's mutex held.
class WaitQueue {
 public:
  // Hands the initiator's claim over to the queue.
  void push_back(WaitNode* node);
  // Takes the oldest node out; the caller owns its completion.
  WaitNode* take_front();
  void remove(WaitNode* node);
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }

 private:
  IntrusiveList<WaitNode, InQueue> nodes_;
};

// Registers a new node with the registry of `ctx`; the initiator owns it afterwards. False when
// that context has shut down (the node must then be destroyed unrun).
bool register_wait(asio::execution_context& ctx, WaitNode* node);

template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// A node whose completion delivers (error_code, R); `carry` is what the waiter hands over (the item
// of a blocked channel send).
template <class R, class Carry = std::monostate>
class TypedNode : public WaitNode {
 public:
  // Called by the current owner, outside every primitive lock; consumes the node.
  virtual void deliver(asio::error_code ec, R value) = 0;
  // Like deliver, but a waiter whose executor runs on this thread resumes at once, on the caller's
  // stack: for a signaller that runs on the waiter's own thread and is ready to be re-entered.
  virtual void deliver_here(asio::error_code ec, R value) { deliver(ec, std::move(value)); }
  Carry carry{};
};

template <class R, class Carry>
struct CancelHook {
  TypedNode<R, Carry>* node;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (node->claim_if_queued()) node->deliver(asio::error::operation_aborted, R{});
  }
};

template <class R, class Carry, class Handler>
class HandlerNode final : public TypedNode<R, Carry> {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  explicit HandlerNode(Handler&& h)
      : handler_(std::move(h)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  Handler& handler() { return handler_; }
  Executor executor() const { return work_.get_executor(); }

  void deliver(asio::error_code ec, R value) override { complete(ec, std::move(value), false); }
  void deliver_here(asio::error_code ec, R value) override { complete(ec, std::move(value), true); }

 private:
  void complete(asio::error_code ec, R value, bool here) {
    std::shared_ptr<WaiterRegistry::Core> core = this->registry;
    bool live;
    {
      std::lock_guard lock(core->mu);
      live = !core->shut_down;
      if (live) core->nodes.remove(this);
    }
    if (live) {
      Executor ex = work_.get_executor();
      Completion c{std::unique_ptr<HandlerNode>(this), ec, std::move(value)};
      if (here && runs_here(ex)) {
        // Counted out first: the completion may go on to wait again, or end the context.
        core->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        std::move(c)();
        return;
      }
      asio::post(ex, std::move(c));
    } else {
      // The registry owns the node now and destroys it; only the value goes here.
      R dropped(std::move(value));
    }
    core->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }

  // A plain io_context executor whose context this thread is running; a strand never counts, as
  // this thread may be running the context without being inside the strand.
  static bool runs_here(const Executor& ex) {
    if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
      auto* io = ex.template target<asio::io_context::executor_type>();
      return io != nullptr && io->running_in_this_thread();
    } else if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
      return ex.running_in_this_thread();
    } else {
      return false;
    }
  }

  struct Completion {
    std::unique_ptr<HandlerNode> node;
    asio::error_code ec;
    R value;
    void operator()() {
      auto slot = asio::get_associated_cancellation_slot(node->handler_);
      if (slot.is_connected()) slot.clear();
      Handler h(std::move(node->handler_));
      node.reset();
      std::move(h)(ec, std::move(value));
    }
  };

  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

// Creates the node for one wait, registered and owned by the caller, leaving the handler's
// cancellation slot to the caller (a wait whose cancellation means more than withdrawing it).
// Returns nullptr (handler destroyed unrun) when the handler's context has shut down.
template <class R, class Carry = std::monostate, class Handler>
HandlerNode<R, Carry, std::decay_t<Handler>>* make_unhooked_wait(Handler&& handler, std::shared_ptr<void> keep,
                                                                 std::mutex* owner) {
  using Node = HandlerNode<R, Carry, std::decay_t<Handler>>;
  auto node = std::make_unique<Node>(std::forward<Handler>(handler));
  node->keep = std::move(keep);
  node->owner = owner;
  if (!register_wait(context_of(node->executor()), node.get())) return nullptr;
  return node.release();
}

// Like make_unhooked_wait, with the handler's cancellation slot withdrawing the wait.
template <class R, class Carry = std::monostate, class Handler>
TypedNode<R, Carry>* make_wait(Handler&& handler, std::shared_ptr<void> keep, std::mutex* owner) {
  auto* node = make_unhooked_wait<R, Carry>(std::forward<Handler>(handler), std::move(keep), owner);
  if (!node) return nullptr;
  auto slot = asio::get_associated_cancellation_slot(node->handler());
  if (slot.is_connected()) slot.template emplace<CancelHook<R, Carry>>(CancelHook<R, Carry>{node});
  return node;
}

// Starts one wait on a primitive whose state `keep` is guarded by `owner`. Under that lock,
// `take_now` either takes what the wait is for at once (true) or the wait is queued on `queue`.
// Returns the node for the caller to complete, outside the lock, when the wait is over at once;
// nullptr when it was queued or its context has shut down.
template <class R, class Handler, class TakeNow>
TypedNode<R>* start_wait(Handler&& handler, std::shared_ptr<void> keep, std::mutex& owner, WaitQueue& queue,
                         TakeNow&& take_now) {
  auto* node = make_wait<R>(std::forward<Handler>(handler), std::move(keep), &owner);
  if (!node) return nullptr;
  std::lock_guard lock(owner);
  if (take_now()) return node;
  queue.push_back(node);
  return nullptr;
}

template <class R, class Carry = std::monostate>
TypedNode<R, Carry>* take_front_as(WaitQueue& q) {
  return static_cast<TypedNode<R, Carry>*>(q.take_front());
}

}  // namespace tessark::detail
