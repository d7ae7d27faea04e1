#include "runtime/cancellation_token.h"

#include <vector>

namespace tessark {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
  std::vector<detail::TypedNode<std::monostate>*> woken;
  std::vector<Watch*> fired;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    woken.reserve(state_->waiters.size());
    while (auto* node = detail::take_front_as<std::monostate>(state_->waiters)) woken.push_back(node);
    // Unlinked here; a Watch destroyed meanwhile waits until its callback has run.
    fired.reserve(state_->watches.size());
    while (Watch* w = state_->watches.pop_front()) {
      w->linked_ = false;
      w->firing_ = true;
      fired.push_back(w);
    }
  }
  for (auto* node : woken) node->deliver({}, {});
  for (Watch* w : fired) {
    w->run();
    {
      std::lock_guard lock(state_->mu);
      w->firing_ = false;
    }
    state_->fired.notify_all();
  }
}

CancellationToken::Watch::Watch(const CancellationToken& token, std::function<void()> callback)
    : callback_(std::move(callback)) {
  link(token);
}

CancellationToken::Watch::Watch(const CancellationToken& token, void (*callback)(void*), void* argument)
    : plain_(callback), argument_(argument) {
  link(token);
}

void CancellationToken::Watch::link(const CancellationToken& token) {
  State& s = *token.state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.cancelled.load(std::memory_order_relaxed)) {
      state_ = token.state_;
      linked_ = true;
      s.watches.push_back(this);
      return;
    }
  }
  run();
}

CancellationToken::Watch::~Watch() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (linked_) {
    state_->watches.remove(this);
    linked_ = false;
    return;
  }
  // What the callback reaches (a runtime's queue, say) may go right after us.
  state_->fired.wait(lock, [this] { return !firing_; });
}

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

asio::awaitable<bool> CancellationToken::wait_on(CancellationToken token) {
  if (token.is_cancelled()) co_return true;
  auto [ec] = co_await token.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

size_t CancellationToken::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size() + state_->watches.size();
}

}  // namespace tessark
