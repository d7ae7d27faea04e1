#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include <asio.hpp>

#include "runtime/wait_node.h"

namespace tessark {

// How much a producer has handed to a slower consumer that the consumer has not finished with yet.
// The producer charges each item as it hands it over (never waiting) and, before it reads more,
// waits for room(): less than the capacity outstanding. Outstanding amounts therefore stay below
// the capacity plus one item. Charges are returned from any thread. Copies share one budget.
class ConsumerBudget {
  struct State;

 public:
  // What one item holds of the budget until it is dropped or released.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&&) noexcept = default;
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        amount_ = other.amount_;
      }
      return *this;
    }
    ~Charge() { release(); }
    void release();

   private:
    friend class ConsumerBudget;
    Charge(std::shared_ptr<State> state, size_t amount) : state_(std::move(state)), amount_(amount) {}
    std::shared_ptr<State> state_;
    size_t amount_ = 0;
  };

  explicit ConsumerBudget(size_t capacity);

  Charge charge(size_t amount) const;
  // True once less than the capacity is outstanding (at once when it already is); false when the
  // wait was cancelled. Any number of waiters; all are woken together.
  asio::awaitable<bool> room() const { return room_on(*this); }
  bool has_room() const;
  size_t outstanding() const;

 private:
  struct State {
    std::mutex mu;
    size_t capacity;
    size_t outstanding = 0;
    detail::WaitQueue waiters;
  };

  template <class CompletionToken>
  auto async_room(CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(asio::error_code, std::monostate)>(
        [state = state_](auto handler) {
          auto* node = detail::make_wait<std::monostate>(std::move(handler), state, &state->mu);
          if (!node) return;
          {
            std::lock_guard lock(state->mu);
            if (state->outstanding >= state->capacity) {
              state->waiters.push_back(node);
              return;
            }
          }
          node->deliver({}, {});
        },
        token);
  }

  static asio::awaitable<bool> room_on(ConsumerBudget budget);
  static void give_back(State& state, size_t amount);

  std::shared_ptr<State> state_;
};

}  // namespace tessark
