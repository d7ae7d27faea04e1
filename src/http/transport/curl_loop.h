#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>

#include "core/tessark_error.h"
#include "http/transport/transfer.h"
#include "runtime/idle_spin.h"

namespace tessark {

// Pool limits of one multi handle; 0 keeps curl's default.
struct CurlLoopOptions {
  long max_connects = 0;  // CURLMOPT_MAXCONNECTS: connections kept open for reuse
};

// One curl multi handle and the I/O thread that alone touches it: the road for requests whose
// runtime has several threads (a CurlMulti serves single-threaded ones). The thread sleeps in
// curl_multi_poll and is woken by curl_multi_wakeup when a command (add, cancel, unpause) is
// queued. Connections are pooled across its transfers (HTTP/1.1 keep-alive, HTTP/2 multiplexing).
// Completions are posted to the waiting coroutine's executor; curl never calls user code.
// Transfers keep their loop alive; the loop thread holds no reference to its own loop, so the
// last one never drops there.
class CurlLoop final : public TransferDriver, public std::enable_shared_from_this<CurlLoop> {
 public:
  static Result<std::shared_ptr<CurlLoop>> create(CurlLoopOptions options = {});
  ~CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Hands the prepared handle to the loop. Completions go to the waiting coroutine's executor.
  // `ex` is not kept: a transfer may outlive the runtime it belongs to.
  // `collect`: the body will be collected whole (TransferState).
  std::shared_ptr<Transfer> start(CurlEasyHandle easy, asio::any_io_executor ex, bool collect = false);
  // Transfers started and not yet released by the loop.
  size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }

  void request_cancel(std::shared_ptr<TransferState> state) override;
  void request_unpause(std::shared_ptr<TransferState> state) override;
  void defer_notify(std::shared_ptr<TransferState> state) override { ready_.push_back(std::move(state)); }
  void multiplexed_progress(TransferState& state) override;

 private:
  struct Command {
    enum class Kind : uint8_t { Add, Cancel, Unpause };
    Kind kind;
    std::shared_ptr<TransferState> state;
  };

  explicit CurlLoop(CURLM* multi) : multi_(multi) {}
  void push(Command command);
  void run();
  void apply(Command& command);
  void remove(TransferState& state);
  // Both return whether anything was handed to a consumer.
  bool drain_done();
  bool flush_ready();
  void wait_for_work(bool delivered);

  CURLM* multi_;
  std::thread thread_;
  std::atomic<size_t> in_flight_{0};
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> sleeping_{false};
  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  // Loop thread only.
  std::vector<std::shared_ptr<TransferState>> active_;
  std::vector<std::shared_ptr<TransferState>> ready_;
  // When to look for quiet HTTP/2 transfers (nudge_quiet_multiplexed).
  std::optional<std::chrono::steady_clock::time_point> sweep_at_;
  // After handing a completion over with nothing else to watch, the next command usually follows
  // within tens of microseconds; waiting for it awake saves a sleep and a wake-up per request.
  IdleSpin idle_{std::chrono::microseconds(200)};
};

// Points the handle's callbacks at `state` (CurlLoop and CurlMulti alike). An error when the
// transfer cannot start: no handle, or a time limit already used up.
std::optional<TransportError> attach_callbacks(TransferState& state);

// Several loops behind one transport, for when one thread cannot keep up. Transfers go to the
// loop with the fewest in flight.
class CurlLoopGroup {
 public:
  static Result<CurlLoopGroup> create(size_t count = 1, CurlLoopOptions options = {});

  const std::shared_ptr<CurlLoop>& pick() const;
  const std::vector<std::shared_ptr<CurlLoop>>& loops() const { return loops_; }

 private:
  std::vector<std::shared_ptr<CurlLoop>> loops_;
};

}  // namespace tessark
