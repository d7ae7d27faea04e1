#include "http/transport/transfer.h"

namespace tessark {

// ---- Transfer

Transfer::~Transfer() { cancel(); }

void Transfer::cancel() { cancel(*driver_, state_); }

void Transfer::cancel(TransferDriver& driver, const std::shared_ptr<TransferState>& state) {
  bool send;
  TransferState::Delivery d;
  {
    std::lock_guard lk(state->mu);
    if (state->cancelled) return;
    state->cancelled = true;
    state->take_ready_locked(d);
    send = !state->released;
  }
  d.deliver();
  if (send) driver.request_cancel(state);
}

bool Transfer::try_take(Wait wait, TransferOutcome& out) {
  bool unpause = false;
  bool taken = false;
  {
    std::lock_guard lk(state_->mu);
    if (state_->wait != Wait::None) {
      out.error = TransportError::builder("another wait on this transfer is pending");
      return true;
    }
    if (wait == Wait::Body) unpause = state_->start_collecting_locked();
    if (state_->ready_locked(wait)) {
      state_->take_locked(wait, &unpause, out);
      taken = true;
    }
  }
  if (unpause) driver_->request_unpause(state_);
  return taken;
}

void Transfer::install(Wait wait, TransferState::WaitNode* node) {
  bool unpause = false;
  TransferOutcome ready;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->ready_locked(wait)) {
      state_->wait = wait;
      state_->waiter.push_back(node);
      return;
    }
    // Became ready since try_take looked.
    state_->take_locked(wait, &unpause, ready);
  }
  node->deliver({}, std::move(ready));
  if (unpause) driver_->request_unpause(state_);
}

asio::awaitable<TransferOutcome> Transfer::wait_for(Wait wait) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, TransferOutcome)>(
      [this, wait](auto handler) {
        auto* node = detail::make_unhooked_wait<TransferOutcome>(std::move(handler), state_, &state_->mu);
        if (!node) return;  // the waiter's runtime is gone
        // Cancelling the wait cancels the transfer; the hook may outlive this Transfer object.
        auto slot = asio::get_associated_cancellation_slot(node->handler());
        if (slot.is_connected()) {
          slot.assign([driver = std::weak_ptr<TransferDriver>(driver_), state = std::weak_ptr<TransferState>(state_)](
                          asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto l = driver.lock();
            auto s = state.lock();
            if (l && s) cancel(*l, s);
          });
        }
        install(wait, node);
      },
      asio::use_awaitable);
}

asio::awaitable<HeadResult> Transfer::head() {
  TransferOutcome o;
  if (!try_take(Wait::Head, o)) o = co_await wait_for(Wait::Head);
  if (o.error) co_return std::unexpected(std::move(*o.error));
  co_return std::move(o.head);
}

asio::awaitable<ChunkResult> Transfer::next_chunk() {
  TransferOutcome o;
  if (!try_take(Wait::Chunk, o)) o = co_await wait_for(Wait::Chunk);
  if (o.error) co_return std::unexpected(std::move(*o.error));
  if (o.end) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(o.data));
}

asio::awaitable<BodyResult> Transfer::collect() {
  TransferOutcome o;
  if (!try_take(Wait::Body, o)) o = co_await wait_for(Wait::Body);
  co_return joined(std::move(o));
}

std::optional<BodyResult> Transfer::try_collect() {
  TransferOutcome o;
  if (!try_take(Wait::Body, o)) return std::nullopt;
  return joined(std::move(o));
}

BodyResult Transfer::joined(TransferOutcome&& o) const {
  if (o.error) return std::unexpected(std::move(*o.error));
  if (o.blocks.empty()) return std::move(o.data);
  size_t size = o.data.size();
  for (const auto& b : o.blocks) size += b.size();
  std::string body;
  body.reserve(size);
  for (auto& b : o.blocks) {
    // Joining a large body takes a while, and the time-out covers the whole exchange.
    if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline)
      return std::unexpected(TransportError::from_curl(CURLE_OPERATION_TIMEDOUT, 0, TransferPhase::Receiving, {}));
    body.append(b);
    std::string().swap(b);
  }
  body.append(o.data);
  return body;
}

}  // namespace tessark
