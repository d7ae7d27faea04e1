/*
 * Keeps a boolean and a version counter under one mutex, shared by a sender and a receiver. A send
 * raises the version and wakes the queued waits; the receiver compares it with the last version it
 * took, so a change made while it was not waiting is still noticed. Closing the sender wakes the
 * waits too.
 */
#include "runtime/watched_flag.h"

#include <tuple>
#include <variant>

#include <asio/experimental/as_tuple.hpp>

namespace tessark {

std::pair<WatchedFlag::Sender, WatchedFlag::Receiver> WatchedFlag::create() {
  auto state = std::make_shared<State>();
  return {Sender(state), Receiver(state)};
}

// One at a time, since each must be completed outside the lock; a wait that starts meanwhile
// already sees the change and is not queued.
void WatchedFlag::wake_all(State& state) {
  for (;;) {
    detail::TypedNode<std::monostate>* node;
    {
      std::lock_guard lock(state.mu);
      node = detail::take_front_as<std::monostate>(state.waiters);
    }
    if (!node) return;
    node->deliver({}, {});
  }
}

WatchedFlag::Sender& WatchedFlag::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WatchedFlag::Sender::~Sender() { close(); }

void WatchedFlag::Sender::close() {
  // Emptying state_ first makes a second close() do nothing, while the local pointer keeps the
  // state alive through wake_all().
  auto state = std::move(state_);
  if (!state) return;
  {
    std::lock_guard lock(state->mu);
    state->sender_gone = true;
  }
  wake_all(*state);
}

void WatchedFlag::Sender::send(bool value) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->value = value;
    // Counts sends, not differences: sending the same value again is a change, and with seen_ at 3
    // and version at 5 the receiver gets one true for both sends.
    ++state_->version;
  }
  wake_all(*state_);
}

bool WatchedFlag::Sender::receiver_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->receiver_gone;
}

WatchedFlag::Receiver& WatchedFlag::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    seen_ = other.seen_;
  }
  return *this;
}

WatchedFlag::Receiver::~Receiver() { release(); }

void WatchedFlag::Receiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
}

bool WatchedFlag::Receiver::value() const {
  std::lock_guard lock(state_->mu);
  return state_->value;
}

// Call with the state's mutex held.
bool WatchedFlag::Receiver::take_change() {
  if (state_->version == seen_) return false;
  seen_ = state_->version;
  return true;
}

asio::awaitable<bool> WatchedFlag::Receiver::changed() {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (take_change()) co_return true;
    // Tested after the version, so a value sent just before closing is still reported.
    if (state->sender_gone) co_return false;
  }
  auto [ec, ignored] =
      co_await asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&,
                                    void(asio::error_code, std::monostate)>(
          [&](auto handler) {
            auto* node = detail::start_wait<std::monostate>(std::move(handler), state, state->mu, state->waiters,
                                                            [&] { return state->version != seen_ || state->sender_gone; });
            if (node) node->deliver({}, {});
          },
          asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  // A wake caused only by closing leaves the version unchanged and yields false.
  std::lock_guard lock(state->mu);
  co_return take_change();
}

}  // namespace tessark
