/*
 * Passes a returned permit straight to the oldest waiter and raises the free count only when
 * nobody waits, which is why try_acquire can look at the count alone.
 */
#include "runtime/fifo_semaphore.h"

#include <tuple>

namespace tessark {

// Moving state_ out leaves it null, so a second release, or the destructor after one, gives
// nothing back.
void FifoSemaphore::Permit::release() {
  if (auto state = std::move(state_)) give_back(state);
}

FifoSemaphore::FifoSemaphore(size_t permits) : state_(std::make_shared<State>()) { state_->available = permits; }

std::optional<FifoSemaphore::Permit> FifoSemaphore::try_acquire() const {
  std::lock_guard lock(state_->mu);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return Permit(state_);
}

// Taken by value: the coroutine frame keeps its own handle to the state while it is suspended.
asio::awaitable<std::optional<FifoSemaphore::Permit>> FifoSemaphore::acquire_on(FifoSemaphore sem) {
  auto [ec, permit] = co_await sem.async_acquire(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !permit) co_return std::nullopt;
  co_return std::move(permit);
}

void FifoSemaphore::give_back(const std::shared_ptr<State>& state) {
  detail::TypedNode<Permit>* next;
  {
    std::lock_guard lock(state->mu);
    next = detail::take_front_as<Permit>(state->waiters);
    if (!next) {
      ++state->available;
      return;
    }
  }
  // The count stays untouched, at 0 if it was 0. Delivered outside the lock, so a handler that
  // uses the semaphore does not meet a held mutex.
  next->deliver({}, Permit(state));
}

size_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

size_t FifoSemaphore::waiter_count() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace tessark
