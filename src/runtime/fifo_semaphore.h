#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>

#include "runtime/wait_node.h"

namespace tessark {

// An asynchronous counting semaphore that grants permits strictly in request order: while anybody
// waits, a returned permit goes to the oldest waiter, never to a later try_acquire. Copies are
// handles to one semaphore. Thread-safe.
class FifoSemaphore {
  struct State;

 public:
  // One unit of the semaphore; returned on destruction or release(). An empty Permit holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Permit() { release(); }

    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    friend class FifoSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit FifoSemaphore(size_t permits);

  std::optional<Permit> try_acquire() const;

  // Completes with (no error, permit) in request order, or (operation_aborted, empty permit) when
  // cancelled through the handler's cancellation slot before the grant. A grant that races the
  // cancellation still delivers the permit, so it is returned by its destructor, never lost.
  template <class CompletionToken>
  auto async_acquire(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(asio::error_code, Permit)>(
        [state = state_](auto handler) {
          auto* node = detail::start_wait<Permit>(std::move(handler), state, state->mu, state->waiters, [&] {
            if (state->available == 0) return false;
            --state->available;
            return true;
          });
          if (node) node->deliver({}, Permit(state));
        },
        token);
  }

  // The permit, or nullopt when the wait was cancelled.
  asio::awaitable<std::optional<Permit>> acquire() const { return acquire_on(*this); }

  size_t available() const;
  size_t waiter_count() const;

 private:
  struct State {
    std::mutex mu;
    size_t available;
    detail::WaitQueue waiters;
  };

  static asio::awaitable<std::optional<Permit>> acquire_on(FifoSemaphore sem);
  static void give_back(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tessark
