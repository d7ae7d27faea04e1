#include "http/sse/sse_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/saturating.h"
#include "http/sse/sse_line.h"
#include "http/client/classify_error.h"
#include "http/transport/request_headers.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"

namespace tessark {

namespace detail {

// What the client and its task share. Each field has its own short-held lock; none is held across
// a wait and no two are held at once.
struct SseClientShared {
  CancellationToken close_token;
  // Held by every queued item (the channel itself is unbounded).
  ConsumerBudget budget{kSseQueuedBytes};

  mutable std::mutex id_mu;
  std::string last_event_id;

  mutable std::mutex state_mu;
  ReadyState state = ReadyState::Connecting;
  bool closed = false;  // once set, nothing moves the state away from Closed and nothing is sent

  mutable std::mutex retry_mu;
  std::optional<uint64_t> retry_override;

  void set_state(ReadyState s) {
    std::lock_guard lock(state_mu);
    if (!closed) state = s;
  }
  void mark_closed() {
    std::lock_guard lock(state_mu);
    closed = true;
    state = ReadyState::Closed;
  }
  // Decided under the same lock as `closed`, so nothing is queued once close() has returned. The
  // channel's own lock is a leaf below it, and a send only posts to the waiting consumer.
  bool send(const UnboundedChannel<QueuedSseItem>::Sender& events, SseItem item) {
    const size_t cost = sse_item_cost(item ? item->size() : 0);
    std::lock_guard lock(state_mu);
    return !closed && events.send(QueuedSseItem{std::move(item), budget.charge(cost)});
  }
  ReadyState read_state() const {
    std::lock_guard lock(state_mu);
    return state;
  }
  std::string read_id() const {
    std::lock_guard lock(id_mu);
    return last_event_id;
  }
  void store_id(std::string id) {
    std::lock_guard lock(id_mu);
    last_event_id = std::move(id);
  }
  std::optional<uint64_t> read_retry() const {
    std::lock_guard lock(retry_mu);
    return retry_override;
  }
  void store_retry(uint64_t ms) {
    std::lock_guard lock(retry_mu);
    retry_override = ms;
  }
};

}  // namespace detail

namespace {

using Shared = detail::SseClientShared;
using Sender = UnboundedChannel<detail::QueuedSseItem>::Sender;

// The nanoseconds of the wall clock within its second, as a fraction of a second.
double wall_clock_fraction() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return 0.0;
  return static_cast<double>(ns % 1'000'000'000) / 1e9;
}

struct AttemptEnd {
  bool closed = false;                // close() was seen; the task finishes
  std::optional<TessarkError> error;  // the attempt failed
};

// True once the consumer has room for another item; false when close() came first.
asio::awaitable<bool> consumer_room(Shared& shared) {
  if (shared.budget.has_room()) co_return !shared.close_token.is_cancelled();
  auto waited = co_await first_of(shared.budget.room(), shared.close_token.wait());
  co_return waited.index() == 0 && !shared.close_token.is_cancelled();
}

enum class LineOutcome : uint8_t { Taken, ConsumerGone, Closed };

LineOutcome store_field(const SseLine& scanned, Shared& shared) {
  // An id that cannot be a header value would break every later reconnection.
  if (scanned.kind == SseLine::Kind::Id && is_header_value(scanned.text)) shared.store_id(scanned.text);
  if (scanned.kind == SseLine::Kind::Retry) shared.store_retry(scanned.retry_ms);
  return LineOutcome::Taken;
}

asio::awaitable<LineOutcome> handle_line(std::string_view line, Shared& shared, const Sender& events) {
  SseLine scanned = scan_sse_line(line);
  if (scanned.kind != SseLine::Kind::Line) co_return store_field(scanned, shared);
  if (!co_await consumer_room(shared)) co_return LineOutcome::Closed;
  co_return shared.send(events, SseItem(std::move(scanned.text))) ? LineOutcome::Taken : LineOutcome::ConsumerGone;
}

asio::awaitable<AttemptEnd> run_attempt(const std::shared_ptr<TransportClient>& http, const SseClientConfig& config,
                                        Shared& shared, const Sender& events) {
  auto sent = co_await first_of(send_sse_request(http, config, shared.read_id()), shared.close_token.wait());
  if (sent.index() == 1) co_return AttemptEnd{.closed = true, .error = std::nullopt};
  Result<TransportResponse>& head = std::get<0>(sent);
  if (!head) co_return AttemptEnd{.error = std::move(head.error())};

  const uint16_t status = head->status();
  if (status == 204) {
    shared.set_state(ReadyState::Closed);
    co_return AttemptEnd{};
  }
  if (status != 200) co_return AttemptEnd{.error = TessarkError::http_error(status, std::string())};
  shared.set_state(ReadyState::Open);

  TransportResponse response = std::move(*head);
  SseLineDecoder decoder;
  for (;;) {
    auto next = co_await first_of(response.next_chunk(), shared.close_token.wait());
    if (next.index() == 1) co_return AttemptEnd{.closed = true, .error = std::nullopt};
    ChunkResult& chunk = std::get<0>(next);
    if (!chunk) co_return AttemptEnd{.error = TessarkError::internal("SSE read: " + error_chain_text(chunk.error()))};
    const bool ended = !*chunk;
    if (ended) decoder.finish();
    else decoder.feed(**chunk);
    // The next chunk is read only once the consumer has room for every line of this one.
    while (auto line = decoder.next_line()) {
      switch (co_await handle_line(*line, shared, events)) {
        case LineOutcome::Taken: break;
        case LineOutcome::Closed: co_return AttemptEnd{.closed = true, .error = std::nullopt};
        case LineOutcome::ConsumerGone:
          // At the end of the body a consumer that is gone changes nothing.
          if (ended) continue;
          shared.set_state(ReadyState::Closed);
          co_return AttemptEnd{};
      }
    }
    if (decoder.overlong()) co_return AttemptEnd{.error = TessarkError::internal(sse_line_too_long("SSE read: "))};
    if (ended) co_return AttemptEnd{};
  }
}

asio::awaitable<void> run_sse_connection(SseClientConfig config, std::shared_ptr<Shared> shared, Sender events) {
  try {
    auto http = shared_sse_http_client();
    if (!http) {
      shared->send(events, SseItem(fail(std::move(http.error()))));
      shared->set_state(ReadyState::Closed);
      co_return;
    }
    const SseReconnectConfig settings = config.reconnect.value_or(SseReconnectConfig{});
    // Every ended connection counts, the successful ones too; 64 bits so that it cannot wrap.
    uint64_t attempt = 0;
    for (;;) {
      if (shared->close_token.is_cancelled()) break;
      shared->set_state(ReadyState::Connecting);
      AttemptEnd end = co_await run_attempt(*http, config, *shared, events);
      if (end.closed) break;
      if (end.error) {
        if (!co_await consumer_room(*shared)) break;
        shared->send(events, SseItem(fail(std::move(*end.error))));
      } else if (shared->close_token.is_cancelled()) {
        break;
      }
      if (++attempt > settings.max_retries) break;
      const uint64_t delay = sse_reconnect_delay_ms(settings, static_cast<uint32_t>(std::min<uint64_t>(attempt, UINT32_MAX)),
                                                    shared->read_retry(), wall_clock_fraction());
      auto waited = co_await first_of(sleep_for_ms(delay), shared->close_token.wait());
      if (waited.index() == 1) break;
    }
  } catch (...) {
    // Nothing escapes the task; its end ends the item stream.
  }
  shared->set_state(ReadyState::Closed);
}

}  // namespace

uint64_t sse_reconnect_delay_ms(const SseReconnectConfig& reconnect, uint32_t attempt,
                                std::optional<uint64_t> retry_override, double jitter) {
  double base;
  if (retry_override) {
    base = static_cast<double>(*retry_override);
  } else {
    const double grown = static_cast<double>(reconnect.initial_delay_ms) *
                         std::pow(reconnect.backoff_multiplier, static_cast<double>(attempt == 0 ? 0 : attempt - 1));
    const double cap = static_cast<double>(reconnect.max_delay_ms);
    base = std::isnan(grown) ? grown : std::min(grown, cap);
  }
  const double j = 2.0 * jitter - 1.0;
  const double delay = base + base * 0.25 * j;
  return saturating_u64(delay);
}

SseClient::SseClient(std::shared_ptr<detail::SseClientShared> shared, Events::Receiver events)
    : shared_(std::move(shared)), events_(std::move(events)) {}

SseClient SseClient::create(SseClientConfig config) {
  if (Runtime* runtime = Runtime::current()) return create(std::move(config), runtime->executor());
  auto [tx, rx] = Events::create();
  auto shared = std::make_shared<Shared>();
  shared->send(tx, SseItem(fail(TessarkError::internal("SSE client started outside an asynchronous runtime"))));
  shared->mark_closed();
  return SseClient(std::move(shared), std::move(rx));
}

SseClient SseClient::create(SseClientConfig config, asio::any_io_executor executor) {
  auto [tx, rx] = Events::create();
  auto shared = std::make_shared<Shared>();
  asio::co_spawn(asio::make_strand(executor), run_sse_connection(std::move(config), shared, std::move(tx)),
                 asio::detached);
  return SseClient(std::move(shared), std::move(rx));
}

SseClient::SseClient(SseClient&& other) noexcept
    : shared_(std::move(other.shared_)), events_(std::move(other.events_)) {
  other.shared_.reset();
  other.events_.reset();
}

SseClient& SseClient::operator=(SseClient&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
    events_ = std::move(other.events_);
    other.shared_.reset();
    other.events_.reset();
  }
  return *this;
}

SseClient::~SseClient() { close(); }

asio::awaitable<std::optional<SseItem>> SseClient::recv() {
  if (!events_) co_return std::nullopt;
  // The item's charge goes with the wrapper: the consumer has taken it.
  std::optional<detail::QueuedSseItem> queued = co_await events_->receive();
  if (!queued) co_return std::nullopt;
  co_return std::move(queued->item);
}

void SseClient::close() {
  if (!shared_) return;
  shared_->mark_closed();
  shared_->close_token.cancel();
}

ReadyState SseClient::ready_state() const { return shared_ ? shared_->read_state() : ReadyState::Closed; }

std::string SseClient::last_event_id() const { return shared_ ? shared_->read_id() : std::string(); }

}  // namespace tessark
