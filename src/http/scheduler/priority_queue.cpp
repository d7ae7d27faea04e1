#include "http/scheduler/priority_queue.h"

#include <exception>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/timeouts.h"

namespace tessark {
namespace detail {

// The receiving sides belong to the dispatcher alone; the queue only peeks at them through a weak
// reference, so a dispatcher that is gone (its runtime shut down) closes the lanes and later
// submissions fail at once instead of waiting for nobody.
struct QueueLanes {
  BoundedChannel<QueuedJob>::Receiver high;
  BoundedChannel<QueuedJob>::Receiver normal;
  UnboundedChannel<char>::Receiver doorbell;
};

struct QueueParts {
  BoundedChannel<QueuedJob>::Sender high_tx;
  BoundedChannel<QueuedJob>::Sender normal_tx;
  UnboundedChannel<char>::Sender doorbell_tx;
  std::shared_ptr<QueueLanes> lanes;
};

}  // namespace detail

namespace {

detail::QueueParts make_parts() {
  auto [high_tx, high_rx] = BoundedChannel<QueuedJob>::create(PriorityQueue::kLaneCapacity);
  auto [normal_tx, normal_rx] = BoundedChannel<QueuedJob>::create(PriorityQueue::kLaneCapacity);
  auto [bell_tx, bell_rx] = UnboundedChannel<char>::create();
  auto lanes = std::make_shared<detail::QueueLanes>(
      detail::QueueLanes{std::move(high_rx), std::move(normal_rx), std::move(bell_rx)});
  return {std::move(high_tx), std::move(normal_tx), std::move(bell_tx), std::move(lanes)};
}

bool job_unwanted(const QueuedJob& job) {
  if (job.reply.is_closed()) return true;
  for (const auto& t : job.watch)
    if (t.is_cancelled()) return true;
  return false;
}

asio::awaitable<void> run_job(QueuedJob job, FifoSemaphore semaphore) {
  if (job_unwanted(job)) co_return;
  auto permit = semaphore.try_acquire();  // a free permit needs no wait
  if (!permit) permit = co_await semaphore.acquire();
  if (!permit) co_return;
  // Checked again with the permit in hand: a request cancelled while it waited is never sent.
  if (job_unwanted(job)) co_return;
  auto outcome = co_await with_timeout_ms(std::move(job.job), job.timeout_ms);
  JobResult result = outcome ? std::move(*outcome) : JobResult(fail(TessarkError::queue_timeout(job.timeout_ms)));
  job.reply.send(std::move(result));
  // The permit goes back only after the result has been handed over.
}

void spawn_job(const asio::io_context::executor_type& ex, QueuedJob job, const FifoSemaphore& semaphore) {
  asio::co_spawn(asio::make_strand(ex), run_job(std::move(job), semaphore), [](std::exception_ptr) {});
}

asio::awaitable<void> dispatch_jobs(std::shared_ptr<detail::QueueLanes> lanes, FifoSemaphore semaphore,
                                    asio::io_context::executor_type ex) {
  bool open = true;
  for (;;) {
    // Fixed preference: nothing leaves the normal lane while the high lane holds a job.
    if (auto job = lanes->high.try_receive()) {
      spawn_job(ex, std::move(*job), semaphore);
      continue;
    }
    if (auto job = lanes->normal.try_receive()) {
      spawn_job(ex, std::move(*job), semaphore);
      continue;
    }
    if (!open) co_return;
    // Every job is in its lane before its ring, so a drain after the last ring finds them all.
    if (!co_await lanes->doorbell.receive()) open = false;
  }
}

}  // namespace

PriorityQueue::PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms)
    : PriorityQueue(runtime, max_concurrency, default_timeout_ms, make_parts()) {}

PriorityQueue::PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms,
                             detail::QueueParts parts)
    : max_concurrency_(max_concurrency),
      default_timeout_ms_(default_timeout_ms),
      high_tx_(std::move(parts.high_tx)),
      normal_tx_(std::move(parts.normal_tx)),
      doorbell_(std::move(parts.doorbell_tx)),
      semaphore_(max_concurrency),
      lanes_(parts.lanes) {
  runtime.spawn(dispatch_jobs(std::move(parts.lanes), semaphore_, runtime.executor()));
}

PriorityQueue::~PriorityQueue() = default;

size_t PriorityQueue::queued() const {
  auto lanes = lanes_.lock();
  return lanes ? lanes->high.size() + lanes->normal.size() : 0;
}

asio::awaitable<JobResult> PriorityQueue::submit(asio::awaitable<JobResult> job, uint8_t priority,
                                                 uint64_t timeout_ms, std::vector<CancellationToken> watch) const {
  // Copies, so that the lanes stay open for this submission even if the queue goes away meanwhile.
  auto lane = priority < 3 ? high_tx_ : normal_tx_;
  auto doorbell = doorbell_;
  auto [reply_tx, reply_rx] = Oneshot<JobResult>::create();
  QueuedJob queued{std::move(job), timeout_ms, std::move(reply_tx), priority, std::move(watch)};
  if (!co_await lane.send(std::move(queued))) co_return fail(TessarkError::internal("queue closed"));
  doorbell.send('\0');
  auto reply = co_await reply_rx.receive();
  if (!reply) co_return fail(TessarkError::internal("task cancelled"));
  co_return std::move(*reply);
}

}  // namespace tessark
