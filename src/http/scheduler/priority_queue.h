#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "core/tessark_error.h"
#include "runtime/bounded_channel.h"
#include "runtime/cancellation_token.h"
#include "runtime/fifo_semaphore.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/timeouts.h"
#include "runtime/unbounded_channel.h"

namespace tessark {

// One queued request: the work, its time limit once it holds a permit, where the result goes and
// the tokens whose cancellation makes the work pointless.
template <typename T>
struct QueuedJob {
  asio::awaitable<Result<T>> job;
  uint64_t timeout_ms = 0;
  typename Oneshot<Result<T>>::Sender reply;
  uint8_t priority = 5;
  std::vector<CancellationToken> watch;
  // The runtime whose worker submitted the job, if any: the job runs there when the queue may use it.
  const Runtime* origin = nullptr;
};

namespace detail {

// The receiving sides belong to the dispatcher alone; the queue only peeks at them through a weak
// reference, so a dispatcher that is gone (its runtime shut down) closes the lanes and later
// submissions fail at once instead of waiting for nobody.
template <typename T>
struct QueueLanes {
  typename BoundedChannel<QueuedJob<T>>::Receiver high;
  typename BoundedChannel<QueuedJob<T>>::Receiver normal;
  UnboundedChannel<char>::Receiver doorbell;
};

template <typename T>
struct QueueParts {
  typename BoundedChannel<QueuedJob<T>>::Sender high_tx;
  typename BoundedChannel<QueuedJob<T>>::Sender normal_tx;
  UnboundedChannel<char>::Sender doorbell_tx;
  std::shared_ptr<QueueLanes<T>> lanes;
};

template <typename T>
QueueParts<T> make_queue_parts(size_t lane_capacity) {
  auto [high_tx, high_rx] = BoundedChannel<QueuedJob<T>>::create(lane_capacity);
  auto [normal_tx, normal_rx] = BoundedChannel<QueuedJob<T>>::create(lane_capacity);
  auto [bell_tx, bell_rx] = UnboundedChannel<char>::create();
  auto lanes = std::make_shared<QueueLanes<T>>(QueueLanes<T>{std::move(high_rx), std::move(normal_rx), std::move(bell_rx)});
  return {std::move(high_tx), std::move(normal_tx), std::move(bell_tx), std::move(lanes)};
}

template <typename T>
bool job_unwanted(const QueuedJob<T>& job) {
  if (job.reply.is_closed()) return true;
  for (const auto& t : job.watch)
    if (t.is_cancelled()) return true;
  return false;
}

// Where a queue's jobs run: on the runtime that submitted them when the queue may use it, so that
// a request's allocations and its connection stay on one thread; otherwise on the home runtime,
// and while the home has `home_share` jobs running, on the least busy of the helper runtimes.
// Each runtime drives its own connections.
struct JobSite {
  explicit JobSite(Runtime& r) : runtime(&r) {}
  const Runtime* runtime;
  std::atomic<uint32_t> running{0};
};

// Each job task holds its own site only, so that a task left on a helper keeps nothing of the home.
struct JobSites {
  std::vector<std::shared_ptr<JobSite>> sites;  // the home first
  uint32_t home_share = 0;

  bool has(const Runtime* runtime) const {
    for (const auto& site : sites)
      if (site->runtime == runtime) return true;
    return false;
  }

  const std::shared_ptr<JobSite>& choose(const Runtime* origin) const {
    for (const auto& site : sites)
      if (site->runtime == origin) return site;
    const auto* best = &sites.front();
    if (sites.size() == 1 || (*best)->running.load(std::memory_order_relaxed) < home_share) return *best;
    best = &sites[1];
    for (size_t i = 2; i < sites.size(); ++i)
      if (sites[i]->running.load(std::memory_order_relaxed) < (*best)->running.load(std::memory_order_relaxed))
        best = &sites[i];
    return *best;
  }
};

// A job's place on its site: counted from the dispatch to the end of its task, even a task that
// its runtime destroys unrun.
class SiteTicket {
 public:
  explicit SiteTicket(std::shared_ptr<JobSite> site) : site_(std::move(site)) {
    site_->running.fetch_add(1, std::memory_order_relaxed);
  }
  SiteTicket(SiteTicket&& other) noexcept = default;
  SiteTicket& operator=(SiteTicket&&) = delete;
  ~SiteTicket() {
    if (site_) site_->running.fetch_sub(1, std::memory_order_relaxed);
  }
  const JobSite& site() const { return *site_; }

 private:
  std::shared_ptr<JobSite> site_;
};

template <typename T>
asio::awaitable<void> run_permitted(QueuedJob<T> job, FifoSemaphore::Permit permit, SiteTicket ticket) {
  // Checked again with the permit in hand: a request cancelled while it waited is never sent.
  if (job_unwanted(job)) co_return;
  auto outcome = co_await with_timeout_ms(std::move(job.job), job.timeout_ms);
  Result<T> result = outcome ? std::move(*outcome) : Result<T>(fail(TessarkError::queue_timeout(job.timeout_ms)));
  job.reply.send(std::move(result));
  // The permit goes back only after the result has been handed over.
}

// A job that starts where it was submitted runs in the submitter's own coroutine: the same limit
// and outcomes as a job task, and its permit goes back once the submitter has the result.
template <typename T>
asio::awaitable<Result<T>> run_in_place(asio::awaitable<Result<T>> job, uint64_t timeout_ms,
                                        FifoSemaphore::Permit permit, SiteTicket ticket) {
  std::optional<Result<T>> outcome;
  try {
    auto limited = with_timeout_ms(std::move(job), timeout_ms);
    outcome = co_await std::move(limited);
  } catch (...) {
    // As a job task that ended without a result: its waiter learns nothing more.
    co_return fail(TessarkError::internal("task cancelled"));
  }
  if (!outcome) co_return fail(TessarkError::queue_timeout(timeout_ms));
  co_return std::move(*outcome);
}

template <typename T>
void launch_job(const std::shared_ptr<JobSites>& sites, QueuedJob<T> job, FifoSemaphore::Permit permit) {
  SiteTicket ticket(sites->choose(job.origin));
  auto ex = ticket.site().runtime->task_executor();
  asio::co_spawn(std::move(ex), run_permitted(std::move(job), std::move(permit), std::move(ticket)),
                 [](std::exception_ptr) {});
}

// A job that found no free permit waits for one in request order on the home runtime.
template <typename T>
asio::awaitable<void> wait_for_permit(QueuedJob<T> job, FifoSemaphore semaphore, std::shared_ptr<JobSites> sites) {
  auto permit = co_await semaphore.acquire();
  if (!permit) co_return;
  if (job_unwanted(job)) co_return;
  launch_job(sites, std::move(job), std::move(*permit));
}

template <typename T>
void start_job(const std::shared_ptr<JobSites>& sites, QueuedJob<T> job, const FifoSemaphore& semaphore) {
  if (job_unwanted(job)) return;
  // Taken here, in dispatch order, so that jobs spread over several threads still get their
  // permits in the order they left the lanes; a free permit needs no wait.
  if (auto permit = semaphore.try_acquire()) {
    launch_job(sites, std::move(job), std::move(*permit));
    return;
  }
  asio::co_spawn(sites->sites.front()->runtime->task_executor(), wait_for_permit(std::move(job), semaphore, sites),
                 [](std::exception_ptr) {});
}

template <typename T>
asio::awaitable<void> dispatch_jobs(std::shared_ptr<QueueLanes<T>> lanes, FifoSemaphore semaphore,
                                    std::shared_ptr<JobSites> sites) {
  bool open = true;
  for (;;) {
    // Fixed preference: nothing leaves the normal lane while the high lane holds a job.
    if (auto job = lanes->high.try_receive()) {
      start_job(sites, std::move(*job), semaphore);
      continue;
    }
    if (auto job = lanes->normal.try_receive()) {
      start_job(sites, std::move(*job), semaphore);
      continue;
    }
    if (!open) co_return;
    // Every job is in its lane before its ring, so a drain after the last ring finds them all.
    if (!co_await lanes->doorbell.receive()) open = false;
  }
}

}  // namespace detail

// Limits how many jobs of one client run at once and lets urgent ones (priority below 3) leave the
// queue first. A dispatcher task on the runtime current at construction takes jobs out of two
// bounded lanes, the high lane always first, and starts one task per job; a job that finds a free
// permit starts at once, the others wait for one in order, then run under their time limit. A job
// runs on the runtime that submitted it when that is the home or a helper given here, else on the
// home while it has `home_share` jobs running, else on a helper. The dispatcher holds no reference
// to the owner and ends once the queue is destroyed and its lanes are drained.
template <typename T>
class PriorityQueue {
 public:
  static constexpr size_t kLaneCapacity = 1024;

  using JobResult = Result<T>;

  // Spawns the dispatcher on `runtime`. `helpers` must outlive every job of the queue and the home
  // runtime too (the runtimes of a pool that is never torn down).
  PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms,
                const std::vector<Runtime*>& helpers = {}, uint32_t home_share = 0)
      : PriorityQueue(runtime, max_concurrency, default_timeout_ms, detail::make_queue_parts<T>(kLaneCapacity),
                      helpers, home_share) {}
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;

  // Queues the job and waits for its result: the job's own result, QueueTimeout when it ran past
  // `timeout_ms`, Internal "queue closed" when the dispatcher is gone, Internal "task cancelled"
  // when the job task ended without a result (its tokens were cancelled before it got a permit, or
  // its runtime shut down). Waits while the lane is full. Abandoning the wait does not withdraw a
  // job already queued; the job task drops it when its tokens are cancelled by then. A job that can
  // start at once where it is submitted runs in the waiting coroutine itself, so abandoning that
  // wait cancels it.
  asio::awaitable<JobResult> submit(asio::awaitable<JobResult> job, uint8_t priority, uint64_t timeout_ms,
                                    std::vector<CancellationToken> watch = {}) const {
    // Decided where the submission runs, not where it was made.
    Runtime* current = Runtime::current();
    const Runtime* origin = current && current->running_in_this_thread() ? current : nullptr;
    auto place = place_at_once(origin);
    auto running = place ? detail::run_in_place(std::move(job), timeout_ms, std::move(place->permit),
                                                std::move(place->ticket))
                         : submit_queued(std::move(job), priority, timeout_ms, std::move(watch), origin);
    co_return co_await std::move(running);
  }

  uint32_t max_concurrency() const { return max_concurrency_; }
  uint64_t default_timeout_ms() const { return default_timeout_ms_; }
  // Jobs in the lanes that the dispatcher has not taken yet.
  size_t queued() const {
    auto lanes = lanes_.lock();
    return lanes ? lanes->high.size() + lanes->normal.size() : 0;
  }
  // Free permits.
  size_t available_permits() const { return semaphore_.available(); }

 private:
  struct Place {
    FifoSemaphore::Permit permit;
    detail::SiteTicket ticket;
  };

  // A job submitted on a runtime the queue runs jobs on, while nothing waits in the lanes or for a
  // permit, starts where it is at once, as the dispatcher would on its next turn; that saves the
  // trip through the lanes and the job task.
  std::optional<Place> place_at_once(const Runtime* origin) const {
    if (!origin) return std::nullopt;
    auto sites = sites_.lock();
    if (!sites || !sites->has(origin)) return std::nullopt;
    auto lanes = lanes_.lock();
    if (!lanes || lanes->high.size() != 0 || lanes->normal.size() != 0) return std::nullopt;
    auto permit = semaphore_.try_acquire();
    if (!permit) return std::nullopt;
    return Place{std::move(*permit), detail::SiteTicket(sites->choose(origin))};
  }

  asio::awaitable<JobResult> submit_queued(asio::awaitable<JobResult> job, uint8_t priority, uint64_t timeout_ms,
                                           std::vector<CancellationToken> watch, const Runtime* origin) const {
    // Copies, so that the lanes stay open for this submission even if the queue goes away meanwhile.
    auto lane = priority < 3 ? high_tx_ : normal_tx_;
    auto doorbell = doorbell_;
    auto [reply_tx, reply_rx] = Oneshot<JobResult>::create();
    QueuedJob<T> queued{std::move(job), timeout_ms, std::move(reply_tx), priority, std::move(watch), origin};
    if (!co_await lane.send(std::move(queued))) co_return fail(TessarkError::internal("queue closed"));
    doorbell.send('\0');
    auto reply = co_await reply_rx.receive();
    if (!reply) co_return fail(TessarkError::internal("task cancelled"));
    co_return std::move(*reply);
  }

  PriorityQueue(Runtime& runtime, uint32_t max_concurrency, uint64_t default_timeout_ms, detail::QueueParts<T> parts,
                const std::vector<Runtime*>& helpers, uint32_t home_share)
      : max_concurrency_(max_concurrency),
        default_timeout_ms_(default_timeout_ms),
        high_tx_(std::move(parts.high_tx)),
        normal_tx_(std::move(parts.normal_tx)),
        doorbell_(std::move(parts.doorbell_tx)),
        semaphore_(max_concurrency),
        lanes_(parts.lanes) {
    auto sites = std::make_shared<detail::JobSites>();
    sites->home_share = home_share;
    sites->sites.push_back(std::make_shared<detail::JobSite>(runtime));
    for (Runtime* helper : helpers)
      if (helper && helper != &runtime) sites->sites.push_back(std::make_shared<detail::JobSite>(*helper));
    sites_ = sites;
    runtime.spawn(detail::dispatch_jobs<T>(std::move(parts.lanes), semaphore_, std::move(sites)));
  }

  uint32_t max_concurrency_;
  uint64_t default_timeout_ms_;
  typename BoundedChannel<QueuedJob<T>>::Sender high_tx_;
  typename BoundedChannel<QueuedJob<T>>::Sender normal_tx_;
  // Rung once per queued job, so the dispatcher sleeps only while both lanes are empty; it closes
  // with the queue, which is how the dispatcher learns to finish.
  UnboundedChannel<char>::Sender doorbell_;
  FifoSemaphore semaphore_;
  std::weak_ptr<detail::QueueLanes<T>> lanes_;
  // Held by the dispatcher alone, like the lanes.
  std::weak_ptr<detail::JobSites> sites_;
};

}  // namespace tessark
