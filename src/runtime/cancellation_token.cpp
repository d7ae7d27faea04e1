#include "runtime/cancellation_token.h"

#include <vector>

namespace tessark {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
  std::vector<detail::TypedNode<std::monostate>*> woken;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    woken.reserve(state_->waiters.size());
    while (auto* node = detail::take_front_as<std::monostate>(state_->waiters)) woken.push_back(node);
  }
  for (auto* node : woken) node->deliver({}, {});
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<bool> CancellationToken::wait_on(CancellationToken token) {
  if (token.is_cancelled()) co_return true;
  auto [ec] = co_await token.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

size_t CancellationToken::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace tessark
