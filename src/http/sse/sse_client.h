#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "core/sse_config.h"
#include "core/tessark_error.h"
#include "http/sse/sse_stream.h"
#include "runtime/consumer_budget.h"
#include "runtime/unbounded_channel.h"

namespace tessark {

// The byte values are part of the C interface.
enum class ReadyState : uint8_t { Connecting = 0, Open = 1, Closed = 2 };

// What a reader lets wait for its consumer before it stops reading the response: 64 KiB of text,
// each item counting at least kSseItemCost (so at most 256 items), plus the one being handed over.
inline constexpr size_t kSseQueuedBytes = 64 * 1024;
inline constexpr size_t kSseItemCost = 256;
inline size_t sse_item_cost(size_t bytes) { return bytes < kSseItemCost ? kSseItemCost : bytes; }

namespace detail {
struct SseClientShared;
// An item on its way to the consumer, holding its share of the queue's budget.
struct QueuedSseItem {
  SseItem item;
  ConsumerBudget::Charge charge;
};
}

// The delay before reconnection number `attempt` (1 for the first), in milliseconds: the server's
// retry value if it sent one, else initial_delay_ms x backoff_multiplier^(attempt-1) capped at
// max_delay_ms; then up to 25 % off either way by `jitter` in [0, 1) (0.5 is none). Never negative,
// saturating instead of overflowing.
uint64_t sse_reconnect_delay_ms(const SseReconnectConfig& reconnect, uint32_t attempt,
                                std::optional<uint64_t> retry_override, double jitter);

// One Server-Sent-Events connection kept alive by a background task: it connects, forwards every
// ordinary line (and every failed attempt as an error) to the consumer, keeps the last event id and
// the server's retry time, and reconnects with a growing, jittered delay until it is closed or
// max_retries reconnections are used up. While kSseQueuedBytes wait for the consumer the task
// stops reading, so a slow consumer holds the server back instead of filling memory; nothing is
// dropped. close() ends the task at once, also during an open stream or while it waits for the
// consumer; items queued before it are still returned, then the end, which comes only once the
// task and its connection are gone.
class SseClient {
 public:
  // Starts the task on the runtime current on the calling thread. Without one the client holds a
  // single Internal error item and is Closed.
  static SseClient create(SseClientConfig config);
  // Starts the task on `executor`.
  static SseClient create(SseClientConfig config, asio::any_io_executor executor);

  SseClient(SseClient&&) noexcept;
  SseClient& operator=(SseClient&&) noexcept;
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;
  // Closes: nothing outlives the client but the end of its task.
  ~SseClient();

  // The next line or error in the order sent, or nullopt once the task has ended and every queued
  // item was taken (or when the wait itself is cancelled). One waiter at a time.
  asio::awaitable<std::optional<SseItem>> recv();

  // Any thread; returns at once. The state reads Closed from now on.
  void close();
  ReadyState ready_state() const;
  std::string last_event_id() const;

 private:
  using Events = UnboundedChannel<detail::QueuedSseItem>;
  SseClient(std::shared_ptr<detail::SseClientShared> shared, Events::Receiver events);

  std::shared_ptr<detail::SseClientShared> shared_;
  std::optional<Events::Receiver> events_;
};

}  // namespace tessark
