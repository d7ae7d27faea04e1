#include "http/transport/curl_multi.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <asio/recycling_allocator.hpp>

#include "core/os_error.h"

namespace tessark {
namespace {

constexpr int kEventsPerRound = 64;
// Rounds of socket work run in one handler before the others get a turn.
constexpr int kRoundsPerHandler = 8;
constexpr auto kMultiplexedSweep = std::chrono::milliseconds(20);

}  // namespace

// The multis of one io_context, closed when the context goes away. Created after the context's
// reactor and timer services, so it is shut down before them.
class CurlMulti::Registry final : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static asio::execution_context::id id;

  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool add(CurlMulti* multi) {
    std::lock_guard lk(mu_);
    if (shut_down_) return false;
    multis_.push_back(multi);
    return true;
  }
  void remove(CurlMulti* multi) {
    std::lock_guard lk(mu_);
    std::erase(multis_, multi);
  }

 private:
  void shutdown() override {
    // The context's threads have left it; this is now the only thread that touches it.
    std::lock_guard lk(mu_);
    shut_down_ = true;
    for (CurlMulti* m : multis_) {
      m->registry_ = nullptr;
      m->close();
    }
    multis_.clear();
  }

  std::mutex mu_;
  bool shut_down_ = false;
  std::vector<CurlMulti*> multis_;
};

asio::execution_context::id CurlMulti::Registry::id;

Result<std::shared_ptr<CurlMulti>> CurlMulti::create(asio::io_context& ctx, Options options) {
  // The easy-handle factory owns curl's one-time global initialisation.
  if (auto probe = CurlEasyHandle::create(); !probe) return fail(probe.error());
  // At the descriptor limit nothing is half made: the request fails with the system's reason.
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return fail(TessarkError::internal("cannot create the transfer driver: " + os_error_with_code(errno)));
  CURLM* multi = curl_multi_init();
  if (!multi) {
    const int error = errno;
    ::close(fd);
    return fail(TessarkError::internal("cannot create the transfer driver: curl_multi_init failed" +
                                       (error != 0 ? ": " + os_error_with_code(error) : std::string())));
  }
  std::shared_ptr<CurlMulti> self;
  try {
    self = std::shared_ptr<CurlMulti>(new CurlMulti(ctx, multi, fd), &CurlMulti::destroy);
  } catch (const std::exception& e) {
    curl_multi_cleanup(multi);
    ::close(fd);
    return fail(TessarkError::internal(std::string("cannot watch curl's sockets: ") + e.what()));
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (options.max_connects > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.max_connects);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get());
  auto& registry = asio::use_service<Registry>(ctx);
  if (!registry.add(self.get())) {
    self->close();
    return fail(TessarkError::internal("the runtime is shutting down"));
  }
  self->registry_ = &registry;
  return self;
}

// The descriptor takes the epoll set over and closes it; a set the host loop watches is closed by
// close().
CurlMulti::CurlMulti(asio::io_context& ctx, CURLM* multi, int epoll_fd)
    : ctx_(ctx), multi_(multi), epoll_fd_(epoll_fd) {
  host_ = &asio::use_service<DescriptorHost>(ctx);
  host_watch_ = host_->watch(epoll_fd, &CurlMulti::on_host_ready, this);
  if (!host_watch_) events_.emplace(ctx, epoll_fd);
  timer_.emplace(ctx);
  sweep_timer_.emplace(ctx);
}

CurlMulti::~CurlMulti() { close(); }

void CurlMulti::destroy(CurlMulti* self) {
  struct Owned {
    CurlMulti* p;
    explicit Owned(CurlMulti* m) : p(m) {}
    Owned(Owned&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    ~Owned() { delete p; }  // also when the context drops the handler unrun, after closing the multi
    void operator()() {}
  };
  {
    std::lock_guard lk(self->gate_->mu);
    // Closed: the context may be gone, and nothing of it is left to touch.
    if (!self->gate_->closed && !self->ctx_.get_executor().running_in_this_thread()) {
      asio::post(self->ctx_, Owned(self));
      return;
    }
  }
  delete self;
}

bool CurlMulti::closed() const {
  std::lock_guard lk(gate_->mu);
  return gate_->closed;
}

template <class Fn>
void CurlMulti::post(Fn&& fn) {
  std::lock_guard lk(gate_->mu);
  if (!gate_->closed) asio::post(ctx_, std::forward<Fn>(fn));
}

void CurlMulti::close() {
  if (!multi_) return;
  {
    std::lock_guard lk(gate_->mu);
    gate_->closed = true;
  }
  if (registry_) std::exchange(registry_, nullptr)->remove(this);
  closing_ = true;
  while (!active_.empty()) {
    auto state = active_.back();
    remove(*state);
    state->fail(TransportError::closed());
  }
  ready_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  timer_.reset();
  sweep_timer_.reset();
  events_.reset();
  if (host_watch_) {
    host_->unwatch(std::exchange(host_watch_, nullptr));
    ::close(epoll_fd_);
  }
}

void CurlMulti::on_host_ready(void* p) {
  // Being destroyed elsewhere: close() on this thread ends the watch first.
  if (auto self = static_cast<CurlMulti*>(p)->weak_from_this().lock()) self->on_events(true);
}

std::shared_ptr<Transfer> CurlMulti::start(CurlEasyHandle&& easy, bool collect) {
  // Both live for one request: from the thread's recycled blocks rather than the heap.
  auto state = std::allocate_shared<TransferState>(asio::recycling_allocator<TransferState>(), std::move(easy), this,
                                                   collect);
  auto transfer = std::allocate_shared<Transfer>(asio::recycling_allocator<Transfer>(), shared_from_this(), state);
  std::optional<TransportError> refused = attach_callbacks(*state);
  // Handles come from this multi's own pool, so one that kept its hooks has ours.
  if (!refused && !state->easy.has_socket_hooks()) {
    state->easy.set_socket_hooks();
    // Sockets we open and close ourselves may idle in the epoll set between transfers (see on_socket).
    curl_easy_setopt(state->easy.get(), CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open_socket);
    curl_easy_setopt(state->easy.get(), CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(state->easy.get(), CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close_socket);
    curl_easy_setopt(state->easy.get(), CURLOPT_CLOSESOCKETDATA, this);
  }
  if (!refused && !ctx_.get_executor().running_in_this_thread()) {
    // Joins the multi on its own thread; a transfer cancelled before then never starts.
    std::lock_guard lk(gate_->mu);
    if (!gate_->closed) {
      asio::post(ctx_, [self = shared_from_this(), state] { self->add(state); });
      return transfer;
    }
    refused = TransportError::closed();
  }
  if (refused) {
    state->released = true;
    state->failure = std::move(refused);
    return transfer;
  }
  add(std::move(state));
  return transfer;
}

void CurlMulti::add(std::shared_ptr<TransferState> state) {
  {
    std::lock_guard lk(state->mu);
    if (state->cancelled) {
      state->released = true;
      return;
    }
  }
  std::optional<TransportError> refused;
  if (closing_) refused = TransportError::closed();
  if (!refused) {
    starting_ = true;
    CURLMcode rc = curl_multi_add_handle(multi_, state->easy.get());
    starting_ = false;
    if (rc != CURLM_OK)
      refused = TransportError::builder(std::string("cannot start the transfer: ") + curl_multi_strerror(rc));
  }
  if (refused) {
    {
      std::lock_guard lk(state->mu);
      state->released = true;
    }
    state->fail(std::move(*refused));
    if (std::exchange(due_now_, false)) post_due_now();
    return;
  }
  state->driver_side.in_multi = true;
  state->driver_side.slot = active_.size();
  active_.push_back(std::move(state));
  // curl wants the new transfer begun at once: after_curl does so when it is the one handing
  // over (it batches every start of its round); from anywhere else here, so that the request is
  // on its way before the caller goes on, rather than a turn of the context (and a wake-up of its
  // loop) later.
  if (due_now_ && !in_after_curl_) {
    due_now_ = false;
    run_due_timeout();
  }
}

void CurlMulti::request_cancel(std::shared_ptr<TransferState> state) {
  post([self = shared_from_this(), state = std::move(state)] { self->cancel_now(*state); });
}

void CurlMulti::request_unpause(std::shared_ptr<TransferState> state) {
  post([self = shared_from_this(), state = std::move(state)] { self->unpause_now(*state); });
}

void CurlMulti::cancel_now(TransferState& state) {
  if (!state.driver_side.in_multi) return;
  auto keep = state.shared_from_this();
  remove(state);
  after_curl();
}

void CurlMulti::unpause_now(TransferState& state) {
  if (!state.driver_side.in_multi) return;
  bool resume;
  {
    std::lock_guard lk(state.mu);
    resume = state.take_unpause_locked();
  }
  if (!resume) return;
  // May call the write callback at once with the data curl held back.
  curl_easy_pause(state.easy.get(), CURLPAUSE_CONT);
  after_curl();
}

void CurlMulti::remove(TransferState& s) {
  curl_multi_remove_handle(multi_, s.easy.get());
  // The handle stays with the state: the consumer may still read what the transfer learnt.
  s.driver_side.in_multi = false;
  {
    std::lock_guard lk(s.mu);
    s.released = true;
  }
  // Swap-remove; this may drop the last reference, so nothing of s is touched afterwards.
  size_t i = s.driver_side.slot;
  if (i + 1 != active_.size()) {
    active_[i] = std::move(active_.back());
    active_[i]->driver_side.slot = i;
  }
  active_.pop_back();
}

CURLMcode CurlMulti::socket_action(curl_socket_t fd, int bits) {
  int running = 0;
  return curl_multi_socket_action(multi_, fd, bits, &running);
}

void CurlMulti::after_curl() {
  // Transfers started while this hands results over (a caller starting its next request from
  // the last one's completion) are begun at the end, all in one round, before anything else runs.
  in_after_curl_ = true;
  for (int round = 0;; ++round) {
    // Waiters on this thread resume right here, rather than a turn of the context later: out of
    // the multi first, so that what they do next (drop the transfer, start another) finds it done.
    while (auto ended = next_done()) {
      remove(*ended->first);
      ended->first->finish(ended->second, true);
    }
    // Handing over may queue more (an unpause); those wait for the next round.
    delivering_.swap(ready_);
    for (auto& s : delivering_) s->notify(true);
    delivering_.clear();
    if (!due_now_) break;
    if (round == kRoundsPerHandler) {
      // Starts keep coming (transfers that fail at once, restarted from their completions): let
      // the other handlers have a turn.
      due_now_ = false;
      post_due_now();
      break;
    }
    due_now_ = false;
    if (!take_due()) break;
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  }
  in_after_curl_ = false;
}

std::optional<std::pair<std::shared_ptr<TransferState>, CURLcode>> CurlMulti::next_done() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    TransferState* s = EasySlot::state_of(priv);
    return std::pair{active_[s->driver_side.slot], msg->data.result};
  }
  return std::nullopt;
}

void CurlMulti::arm_events() {
  // The host reports the set for as long as it is readable.
  if (events_armed_ || closing_ || host_watch_) return;
  events_armed_ = true;
  events_->async_wait(asio::posix::descriptor_base::wait_read,
                     [weak = weak_from_this()](const asio::error_code& ec) {
                       if (ec) return;
                       if (auto self = weak.lock()) self->on_events(true);
                     });
}

void CurlMulti::on_events(bool woken) {
  events_armed_ = false;
  if (closing_) return;
  epoll_event events[kEventsPerRound];
  // The set is level-triggered and the reactor sees it edge-triggered. Arming the reactor's wait
  // modifies its registration of the set (asio does so for every wait on a descriptor), which polls
  // the set afresh: whatever is still ready then, or left over from a short round, wakes us again.
  // A host loop sees it level-triggered and reports what is left by itself.
  for (int round = 0; round < kRoundsPerHandler; ++round) {
    int n;
    if (round == 0 && woken && watches_.size() == 1 && watches_.begin()->second.wanted &&
        watches_.begin()->second.events == EPOLLIN) {
      // The set woke and its one member waits only to read (one request in flight, typically):
      // no need to ask the set which. An error or hang-up is what curl's read then finds.
      events[0].data.fd = watches_.begin()->first;
      events[0].events = EPOLLIN;
      n = 1;
    } else {
      n = epoll_wait(epoll_fd_, events, kEventsPerRound, 0);
    }
    if (n <= 0) {
      arm_events();
      return;
    }
    ++events_round_;
    for (int i = 0; i < n && !closing_; ++i) {
      const curl_socket_t fd = events[i].data.fd;
      auto found = watches_.find(fd);
      // Closed through on_close_socket since epoll_wait: the number may be another thread's now.
      if (found == watches_.end()) continue;
      if (Watch& w = found->second; !w.wanted) {
        // An idle connection woke (the peer closed it, most likely): curl finds out when it next
        // looks at the connection; until then the set stops reporting it. Not if curl let go of it
        // in this round: it may have closed it since epoll_wait (if not, it is reported again).
        if (w.released == events_round_) continue;
        if (w.events != 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        w.events = 0;
        continue;
      }
      int bits = 0;
      if (events[i].events & EPOLLIN) bits |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
      socket_action(fd, bits);
    }
    after_curl();
    if (closing_) return;
    if (n < kEventsPerRound) {
      arm_events();
      return;
    }
  }
  // Still busy: let the other handlers run, then carry on.
  post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_events(false);
  });
}

CurlMulti::Watch& CurlMulti::watch(curl_socket_t fd) { return watches_[fd]; }

curl_socket_t CurlMulti::on_open_socket(void* p, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlMulti*>(p);
  // Close-on-exec: a child process must not keep our connections (and their epoll entries) alive.
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // A number reused from a closed socket: whatever the set held for it went with that socket.
  self->watch(fd) = Watch{0, true, false, 0};
  return fd;
}

int CurlMulti::on_close_socket(void* p, curl_socket_t fd) {
  auto* self = static_cast<CurlMulti*>(p);
  // Closing takes the socket out of the epoll set.
  self->watches_.erase(fd);
  return ::close(fd);
}

int CurlMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* p, void*) {
  auto* self = static_cast<CurlMulti*>(p);
  if (what == CURL_POLL_REMOVE) {
    auto found = self->watches_.find(fd);
    if (found == self->watches_.end()) return 0;
    Watch& w = found->second;
    w.wanted = false;
    w.released = self->events_round_;
    // A connection of ours going idle stays in the set: its next transfer usually waits for the
    // same events, and the kernel drops it when we close it; but it may also be an attempt curl
    // has closed already, so it is not touched. Others leave now, while curl still has them
    // open: it closes them behind our back.
    if (!w.ours) {
      if (w.events != 0) epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      self->watches_.erase(found);
    }
    return 0;
  }
  Watch& w = self->watch(fd);
  uint32_t events = 0;
  if (what & CURL_POLL_IN) events |= EPOLLIN;
  if (what & CURL_POLL_OUT) events |= EPOLLOUT;
  if (w.ours && !w.connection && easy) {
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    if (const TransferState* s = EasySlot::state_of(priv); s && s->connected) w.connection = true;
  }
  // Registered afresh unless curl waits on it already for the same events, or it is a connection's
  // socket back for its next transfer with them: what the set holds for another socket curl had
  // let go of may have gone with it, the number now being a new socket's (an attempt that lost,
  // which curl closes itself).
  const bool again = (w.wanted || w.connection) && events == w.events && w.ours;
  w.wanted = true;
  if (!again) {
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = events;
    int op = w.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(self->epoll_fd_, op, fd, &ev) != 0) {
      // Our idea of the set and the kernel's can part when a descriptor number is reused.
      if (errno == EEXIST) epoll_ctl(self->epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
      else if (errno == ENOENT) epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
    // A set member with no events still reports errors and hang-ups, so it counts as registered.
    w.events = events != 0 ? events : EPOLLERR;
  }
  self->arm_events();
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* p) {
  auto* self = static_cast<CurlMulti*>(p);
  if (self->closing_) return 0;
  using Clock = std::chrono::steady_clock;
  if (timeout_ms < 0) {
    // A wait still armed fires later and finds nothing due: cheaper than cancelling it each time.
    self->timer_due_.reset();
    return 0;
  }
  const auto now = Clock::now();
  self->timer_due_ = now + std::chrono::milliseconds(timeout_ms);
  if (timeout_ms == 0) {
    // Due now; curl may not be called back from inside itself. A transfer being added is started
    // by start() once curl has returned; otherwise a post skips the reactor.
    if (self->starting_) self->due_now_ = true;  // start() sees to it
    else self->post_due_now();
    return 0;
  }
  // Deadlines mostly move later; a wait that fires first just waits on (on_timer_fired).
  if (self->timer_waiting_ && self->timer_armed_for_ <= *self->timer_due_) return 0;
  self->arm_timer(*self->timer_due_);
  return 0;
}

void CurlMulti::arm_timer(std::chrono::steady_clock::time_point at) {
  const unsigned generation = ++timer_generation_;
  timer_armed_for_ = at;
  timer_waiting_ = true;
  timer_->expires_at(at);
  timer_->async_wait([weak = weak_from_this(), generation](const asio::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_timer_fired(generation);
  });
}

void CurlMulti::on_timer_fired(unsigned generation) {
  if (closing_ || generation != timer_generation_) return;
  timer_waiting_ = false;
  if (timer_due_ && std::chrono::steady_clock::now() < *timer_due_) {
    arm_timer(*timer_due_);
    return;
  }
  run_due_timeout();
}

void CurlMulti::multiplexed_progress(TransferState& state) {
  state.driver_side.progressed = true;
  arm_sweep();
}

void CurlMulti::arm_sweep() {
  if (sweep_armed_ || closing_) return;
  sweep_armed_ = true;
  sweep_timer_->expires_after(kMultiplexedSweep);
  sweep_timer_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->on_sweep();
  });
}

bool CurlMulti::nudge_quiet_multiplexed() {
  bool again = false;
  // curl_easy_pause calls no callback of ours here (no held-back data: paused ones are skipped)
  // and removes no transfer, so active_ stays as it is.
  for (const auto& s : active_) {
    if (!s->multiplexed) continue;
    auto& d = s->driver_side;
    if (std::exchange(d.progressed, false)) {
      d.nudged = false;
      again = true;
      continue;
    }
    if (std::exchange(d.nudged, true)) continue;
    bool held;
    {
      std::lock_guard lk(s->mu);
      held = s->paused || s->cancelled;
    }
    if (held) continue;
    // Pausing only the sending side leaves what arrives alone; both calls make the transfer due.
    curl_easy_pause(s->easy.get(), CURLPAUSE_SEND);
    curl_easy_pause(s->easy.get(), CURLPAUSE_CONT);
  }
  return again;
}

void CurlMulti::on_sweep() {
  sweep_armed_ = false;
  if (closing_) return;
  const bool again = nudge_quiet_multiplexed();
  // The nudged transfers are due at once.
  run_due_timeout();
  if (again) arm_sweep();
}

void CurlMulti::post_due_now() {
  if (due_now_posted_) return;
  due_now_posted_ = true;
  asio::post(ctx_, [weak = weak_from_this()] {
    if (auto s = weak.lock()) {
      s->due_now_posted_ = false;
      s->run_due_timeout();
    }
  });
}

bool CurlMulti::take_due() {
  if (closing_ || !timer_due_ || std::chrono::steady_clock::now() < *timer_due_) return false;
  timer_due_.reset();
  return true;
}

void CurlMulti::run_due_timeout() {
  if (!take_due()) return;
  if (socket_action(CURL_SOCKET_TIMEOUT, 0) == CURLM_RECURSIVE_API_CALL) {
    // Reached from one of curl's own callbacks: still due, a turn later.
    timer_due_ = std::chrono::steady_clock::now();
    post_due_now();
    return;
  }
  after_curl();
}

}  // namespace tessark
