#include "runtime/consumer_budget.h"

#include <tuple>
#include <vector>

namespace tessark {

void ConsumerBudget::Charge::release() {
  if (auto state = std::move(state_)) give_back(*state, amount_);
  amount_ = 0;
}

ConsumerBudget::ConsumerBudget(size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = capacity == 0 ? 1 : capacity;
}

ConsumerBudget::Charge ConsumerBudget::charge(size_t amount) const {
  std::lock_guard lock(state_->mu);
  state_->outstanding += amount;
  return Charge(state_, amount);
}

asio::awaitable<bool> ConsumerBudget::room_on(ConsumerBudget budget) {
  auto [ec, unit] = co_await budget.async_room(asio::experimental::as_tuple(asio::use_awaitable));
  (void)unit;
  co_return !ec;
}

void ConsumerBudget::give_back(State& state, size_t amount) {
  std::vector<detail::TypedNode<std::monostate>*> woken;
  {
    std::lock_guard lock(state.mu);
    state.outstanding -= amount;
    if (state.outstanding < state.capacity)
      while (auto* node = detail::take_front_as<std::monostate>(state.waiters)) woken.push_back(node);
  }
  for (auto* node : woken) node->deliver({}, {});
}

bool ConsumerBudget::has_room() const {
  std::lock_guard lock(state_->mu);
  return state_->outstanding < state_->capacity;
}

size_t ConsumerBudget::outstanding() const {
  std::lock_guard lock(state_->mu);
  return state_->outstanding;
}

}  // namespace tessark
