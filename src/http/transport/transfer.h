#pragma once

#include <memory>
#include <optional>

#include <asio.hpp>

#include "http/transport/transfer_state.h"

namespace tessark {

// One request on a driver, as its consumer sees it: the head, then the body chunk by chunk
// (the transfer pauses while the consumer holds back) or whole, then its end or failure.
// One wait at a time. Every wait honours asio cancellation: a cancelled wait cancels the
// transfer. Dropping the Transfer cancels it.
class Transfer {
 public:
  Transfer(std::shared_ptr<TransferDriver> driver, std::shared_ptr<TransferState> state)
      : driver_(std::move(driver)), state_(std::move(state)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // The head can be taken once.
  asio::awaitable<HeadResult> head();
  asio::awaitable<ChunkResult> next_chunk();
  // The rest of the body.
  asio::awaitable<BodyResult> collect();
  // The same without a wait: nullopt when the body has not all come yet.
  std::optional<BodyResult> try_collect();
  // Idempotent, any thread. A pending or later wait gets a cancelled error.
  void cancel();

 private:
  using Wait = TransferState::Wait;
  static void cancel(TransferDriver& driver, const std::shared_ptr<TransferState>& state);
  bool try_take(Wait wait, TransferOutcome& out);
  BodyResult joined(TransferOutcome&& o) const;
  asio::awaitable<TransferOutcome> wait_for(Wait wait);
  void install(Wait wait, TransferState::WaitNode* node);

  std::shared_ptr<TransferDriver> driver_;
  std::shared_ptr<TransferState> state_;
};

}  // namespace tessark
