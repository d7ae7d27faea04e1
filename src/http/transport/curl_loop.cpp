/*
 * Drives curl transfers on one thread per multi handle; other threads reach it through a
 * mutex-guarded command queue. start() prepares a handle and queues an Add. Each pass of run()
 * takes the queued commands, lets curl work, finishes completed transfers, notifies the consumers
 * gathered in ready_ and then waits for sockets, a sweep or a new command. Destruction asks the
 * thread to stop, and run() fails whatever is still active before the multi handle is cleaned up.
 */
#include "http/transport/curl_loop.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tessark {
namespace {

// With nothing to do the loop still wakes now and then; commands wake it at once.
constexpr int kIdlePollMs = 1000;
constexpr auto kMultiplexedSweep = std::chrono::milliseconds(20);

}  // namespace

Result<std::shared_ptr<CurlLoop>> CurlLoop::create(CurlLoopOptions options) {
  // The easy-handle factory owns curl's one-time global initialisation.
  if (auto probe = CurlEasyHandle::create(); !probe) return fail(probe.error());
  CURLM* multi = curl_multi_init();
  if (!multi) return fail(TessarkError::internal("curl_multi_init failed"));
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (options.max_connects > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_connects);
  // The loop owns the multi handle from here on: if the thread cannot start, the destructor finds
  // nothing to join and just cleans the handle up.
  std::shared_ptr<CurlLoop> loop(new CurlLoop(multi));
  try {
    loop->thread_ = std::thread([raw = loop.get()] {
      pthread_setname_np(pthread_self(), "tessark-curl");
      raw->run();
    });
  } catch (const std::exception& e) {
    return fail(TessarkError::internal(std::string("cannot start the transfer thread: ") + e.what()));
  }
  return loop;
}

CurlLoop::~CurlLoop() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Would destroy the loop under its own feet; the ownership rules exclude it.
      std::fputs("tessark: CurlLoop released on its own thread\n", stderr);
      std::abort();
    }
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    // The flag keeps a loop that is about to sleep from doing so, and the wake-up ends a poll
    // already begun. The join must come before curl_multi_cleanup, as the thread uses the handle
    // until it returns.
    wake_pending_.store(true);
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
}

std::optional<TransportError> attach_callbacks(TransferState& state) {
  CURL* h = state.easy.get();
  if (!h) return TransportError::builder("no request to send");
  state.easy.apply_headers();
  // drain_done() gets from a finished easy handle back to its state through this pointer, so the
  // state must stay at one address while curl holds the handle.
  curl_easy_setopt(h, CURLOPT_PRIVATE, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferState::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &TransferState::on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // curl reads a time-out of 0 as "none"; here it has already expired.
  const auto& t = state.easy.timeouts();
  // The flag is false whenever the total limit is 0, even if both are, and true when only the
  // connect limit is. An unset limit does not count as 0.
  if (t.total_ms == 0u || t.connect_ms == 0u) return TransportError::expired(t.total_ms != 0u);
  if (t.total_ms) state.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*t.total_ms);
  return std::nullopt;
}

std::shared_ptr<Transfer> CurlLoop::start(CurlEasyHandle easy, asio::any_io_executor, bool collect) {
  auto state = std::make_shared<TransferState>(std::move(easy), this, collect);
  auto transfer = std::make_shared<Transfer>(shared_from_this(), state);
  if (auto refused = attach_callbacks(*state)) {
    state->released = true;
    state->failure = std::move(refused);
    return transfer;
  }
  // Counted before the push: the loop may release the transfer at once, and a decrement coming
  // first would wrap the unsigned count.
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  push({Command::Kind::Add, std::move(state)});
  return transfer;
}

void CurlLoop::request_cancel(std::shared_ptr<TransferState> state) { push({Command::Kind::Cancel, std::move(state)}); }

void CurlLoop::request_unpause(std::shared_ptr<TransferState> state) {
  push({Command::Kind::Unpause, std::move(state)});
}

void CurlLoop::push(Command command) {
  {
    std::lock_guard lk(mu_);
    commands_.push_back(std::move(command));
  }
  // One wake-up per batch, and only for a sleeping loop: the loop clears the flag before it
  // takes the queue and looks at it again after saying it sleeps.
  if (!wake_pending_.exchange(true) && sleeping_.load()) curl_multi_wakeup(multi_);
}

void CurlLoop::multiplexed_progress(TransferState& state) {
  state.driver_side.progressed = true;
  // A sweep already planned is not put off, so steady progress on one transfer cannot delay the
  // look at the quiet ones.
  if (!sweep_at_) sweep_at_ = std::chrono::steady_clock::now() + kMultiplexedSweep;
}

void CurlLoop::wait_for_work(bool delivered) {
  // Spinning watches only for commands, so it is left out while active transfers have sockets that
  // curl must poll.
  const bool spin = delivered && active_.empty();
  if (spin && idle_.spin([this] { return wake_pending_.load(std::memory_order_acquire); }, 64)) return;
  int wait_ms = kIdlePollMs;
  if (sweep_at_) {
    // Rounded up, so 0.3 ms left waits 1 ms instead of polling with 0 over and over; a sweep
    // already due gives 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*sweep_at_ - std::chrono::steady_clock::now()).count();
    wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kIdlePollMs));
  }
  // This store and the load after it mirror the exchange and load in push(). Being sequentially
  // consistent, at least one side sees the other; with weaker ordering both could miss, and a
  // command would wait out the poll.
  sleeping_.store(true);
  if (!wake_pending_.load()) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  sleeping_.store(false, std::memory_order_relaxed);
  if (spin) idle_.woke();
}

void CurlLoop::run() {
  std::vector<Command> batch;
  for (;;) {
    // Cleared before the swap: clearing it afterwards could wipe the signal of a command queued in
    // between.
    wake_pending_.store(false, std::memory_order_release);
    bool stop;
    {
      std::lock_guard lk(mu_);
      batch.swap(commands_);
      stop = stop_;
    }
    for (auto& c : batch) apply(c);
    batch.clear();
    // The last batch has been applied by now, so transfers it added are in active_ and get failed
    // below.
    if (stop) break;
    bool delivered = false;
    if (sweep_at_ && std::chrono::steady_clock::now() >= *sweep_at_) {
      sweep_at_.reset();
      if (nudge_quiet_multiplexed(active_)) sweep_at_ = std::chrono::steady_clock::now() + kMultiplexedSweep;
    }
    if (!active_.empty()) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      delivered = drain_done();
    }
    // flush_ready() stands first so that it runs even when `delivered` is already true.
    delivered = flush_ready() || delivered;
    wait_for_work(delivered);
  }
  while (!active_.empty()) {
    // This copy keeps the state alive for fail() after remove() has dropped the reference in
    // active_.
    auto state = active_.back();
    remove(*state);
    state->fail(TransportError::closed());
  }
  flush_ready();
}

void CurlLoop::apply(Command& c) {
  TransferState& s = *c.state;
  switch (c.kind) {
    case Command::Kind::Add: {
      // A transfer cancelled before its Add is applied never reaches curl; a Cancel command
      // arriving later finds in_multi false and does nothing.
      bool cancelled;
      {
        std::lock_guard lk(s.mu);
        cancelled = s.cancelled;
        if (cancelled) s.released = true;
      }
      if (cancelled) {
        in_flight_.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      if (CURLMcode rc = curl_multi_add_handle(multi_, s.easy.get()); rc != CURLM_OK) {
        in_flight_.fetch_sub(1, std::memory_order_relaxed);
        {
          std::lock_guard lk(s.mu);
          s.released = true;
        }
        s.fail(TransportError::builder(std::string("cannot start the transfer: ") + curl_multi_strerror(rc)));
        return;
      }
      s.driver_side.in_multi = true;
      s.driver_side.slot = active_.size();
      // `s` refers to the state itself, not to the pointer moved here, and active_ now keeps it
      // alive.
      active_.push_back(std::move(c.state));
      return;
    }
    case Command::Kind::Cancel:
      if (s.driver_side.in_multi) remove(s);
      return;
    case Command::Kind::Unpause: {
      if (!s.driver_side.in_multi) return;
      bool resume;
      {
        std::lock_guard lk(s.mu);
        resume = s.take_unpause_locked();
      }
      // May call the write callback at once with the data curl held back.
      if (resume) curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
      return;
    }
  }
}

void CurlLoop::remove(TransferState& s) {
  curl_multi_remove_handle(multi_, s.easy.get());
  // The handle stays with the state: the consumer may still read what the transfer learnt
  // (the TLS verify result) after it has been told.
  s.driver_side.in_multi = false;
  {
    std::lock_guard lk(s.mu);
    s.released = true;
  }
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  // Swap-remove; this may drop the last reference, so nothing of s is touched afterwards.
  size_t i = s.driver_side.slot;
  // With active_ holding A, B, C and A removed, C moves to slot 0 and its stored slot becomes 0,
  // leaving C, B. A stale slot would make a later removal hit the wrong transfer.
  if (i + 1 != active_.size()) {
    active_[i] = std::move(active_.back());
    active_[i]->driver_side.slot = i;
  }
  active_.pop_back();
}

bool CurlLoop::drain_done() {
  bool any = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Handle and result are copied out because the message does not survive
    // curl_multi_remove_handle, which remove() calls.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* s = static_cast<TransferState*>(priv);
    auto keep = active_[s->driver_side.slot];
    s->finish(result);
    remove(*s);
    any = true;
  }
  return any;
}

bool CurlLoop::flush_ready() {
  if (ready_.empty()) return false;
  // notify() may queue commands but never touches ready_.
  for (auto& s : ready_) s->notify();
  ready_.clear();
  return true;
}

Result<CurlLoopGroup> CurlLoopGroup::create(size_t count, CurlLoopOptions options) {
  CurlLoopGroup group;
  // pick() takes the front loop without checking, so a group needs at least one.
  if (count == 0) count = 1;
  for (size_t i = 0; i < count; ++i) {
    auto loop = CurlLoop::create(options);
    if (!loop) return fail(loop.error());
    group.loops_.push_back(std::move(*loop));
  }
  return group;
}

const std::shared_ptr<CurlLoop>& CurlLoopGroup::pick() const {
  const std::shared_ptr<CurlLoop>* best = &loops_.front();
  size_t least = (*best)->in_flight();
  // Stops at the first idle loop, and ties go to the earlier one: counts 2, 1, 1 pick the second.
  // The counts are snapshots, so callers racing here may choose the same loop.
  for (size_t i = 1; i < loops_.size() && least > 0; ++i) {
    size_t n = loops_[i]->in_flight();
    if (n < least) {
      least = n;
      best = &loops_[i];
    }
  }
  return *best;
}

}  // namespace tessark
