#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"
#include "http/client/http_request.h"
#include "runtime/bounded_channel.h"
#include "runtime/cancellation_token.h"
#include "runtime/fifo_semaphore.h"
#include "runtime/oneshot.h"
#include "runtime/unbounded_channel.h"

namespace tessark {

class Runtime;
namespace detail {
struct QueueLanes;
struct QueueParts;
}  // namespace detail

using JobResult = Result<HttpResponse>;

// One queued request: the work, its time limit once it holds a permit, where the result goes and
// the tokens whose cancellation makes the work pointless.
struct QueuedJob {
  asio::awaitable<JobResult> job;
  uint64_t timeout_ms = 0;
  Oneshot<JobResult>::Sender reply;
  uint8_t priority = 5;
  std::vector<CancellationToken> watch;
};

// Limits how many jobs of one client run at once and lets urgent ones (priority below 3) leave the
// queue first. A dispatcher task on the runtime current at construction takes jobs out of two
// bounded lanes, the high lane always first, and starts one task per job; each task waits for a
// permit, then runs its job under its time limit. The dispatcher holds no reference to the owner
// and ends once the queue is destroyed and its lanes are drained.
class PriorityQueue {
 public:
  static constexpr size_t kLaneCapacity = 1024;

  // Spawns the dispatcher on `runtime`.
  PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms);
  ~PriorityQueue();
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // Queues the job and waits for its result: the job's own result, QueueTimeout when it ran past
  // `timeout_ms`, Internal "queue closed" when the dispatcher is gone, Internal "task cancelled"
  // when the job task ended without a result (its tokens were cancelled before it got a permit, or
  // its runtime shut down). Waits while the lane is full. Abandoning the wait does not withdraw a
  // job already queued; the job task drops it when its tokens are cancelled by then.
  asio::awaitable<JobResult> submit(asio::awaitable<JobResult> job, uint8_t priority, uint64_t timeout_ms,
                                    std::vector<CancellationToken> watch = {}) const;

  uint32_t max_concurrency() const { return max_concurrency_; }
  uint64_t default_timeout_ms() const { return default_timeout_ms_; }
  // Jobs in the lanes that the dispatcher has not taken yet.
  size_t queued() const;
  // Free permits.
  size_t available_permits() const { return semaphore_.available(); }

 private:
  PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms, detail::QueueParts parts);

  uint32_t max_concurrency_;
  uint64_t default_timeout_ms_;
  BoundedChannel<QueuedJob>::Sender high_tx_;
  BoundedChannel<QueuedJob>::Sender normal_tx_;
  // Rung once per queued job, so the dispatcher sleeps only while both lanes are empty; it closes
  // with the queue, which is how the dispatcher learns to finish.
  UnboundedChannel<char>::Sender doorbell_;
  FifoSemaphore semaphore_;
  std::weak_ptr<detail::QueueLanes> lanes_;
};

}  // namespace tessark
