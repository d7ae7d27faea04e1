#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>

#include <asio.hpp>

#include "runtime/intrusive_list.h"
#include "runtime/wait_node.h"

namespace tessark {

// A shared cancelled flag with waiters. Copies share one flag; there is no parent/child relation
// between tokens. Thread-safe; cancel() may be called from any thread.
class CancellationToken {
  struct State;

 public:
  CancellationToken();

  void cancel();
  bool is_cancelled() const;

  // Completes with no error once the token is cancelled (at once if it already is), or with
  // operation_aborted when the wait is cancelled through the handler's cancellation slot, which
  // also removes the waiter. The completion runs on the handler's executor.
  template <class CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code)>(
        [state = state_](auto handler) {
          auto* node = detail::start_wait<std::monostate>(
              Adapter<decltype(handler)>{std::move(handler)}, state, state->mu, state->waiters,
              [&] { return state->cancelled.load(std::memory_order_relaxed); });
          if (node) node->deliver({}, {});
        },
        token);
  }

  // Runs a callback once when the token is cancelled (at once, on this thread, if it already is),
  // unless the Watch is gone first. The callback runs on the cancelling thread outside every lock;
  // a Watch destroyed meanwhile waits for it to return.
  class Watch : private detail::ListHook<Watch> {
   public:
    Watch() = default;
    Watch(const CancellationToken& token, std::function<void()> callback);
    // The same with a plain function and its argument: nothing to allocate.
    Watch(const CancellationToken& token, void (*callback)(void*), void* argument);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class CancellationToken;
    friend class detail::IntrusiveList<Watch>;
    std::shared_ptr<State> state_;
    bool linked_ = false;             // guarded by the token's mutex
    bool firing_ = false;             // guarded by the token's mutex: cancel() is running the callback
    std::function<void()> callback_;  // guarded by the token's mutex while linked; cancel()'s while firing
    void (*plain_)(void*) = nullptr;  // as callback_, when set
    void* argument_ = nullptr;
    void link(const CancellationToken& token);
    void run() {
      if (plain_) plain_(argument_);
      else if (callback_) callback_();
    }
  };

  // True once cancelled; false when the wait itself was cancelled (abandoned).
  asio::awaitable<bool> wait() const { return wait_on(*this); }

  // Pending waits and watches; abandoned waits do not stay here.
  size_t waiter_count() const;
  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    detail::WaitQueue waiters;
    detail::IntrusiveList<Watch> watches;  // guarded by mu
    std::condition_variable fired;
  };

  // The waits deliver (error_code, monostate); the public signature is void(error_code).
  template <class Handler>
  struct Adapter {
    Handler handler;
    using executor_type = asio::associated_executor_t<Handler>;
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    using allocator_type = asio::associated_allocator_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return asio::get_associated_cancellation_slot(handler);
    }
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }
    void operator()(asio::error_code ec, std::monostate) { std::move(handler)(ec); }
  };

  static asio::awaitable<bool> wait_on(CancellationToken token);

  std::shared_ptr<State> state_;
};

// True when the calling coroutine has been asked to stop (a race it is part of was decided, say).
inline asio::awaitable<bool> this_coro_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace tessark
