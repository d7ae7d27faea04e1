#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <curl/curl.h>

#include "core/tessark_error.h"
#include "http/transport/transfer.h"
#include "runtime/descriptor_host.h"

namespace tessark {

// A curl multi handle driven by the one thread of a single-threaded io_context with
// curl_multi_socket_action: curl's sockets wait in an epoll set of the multi's own, which the
// io_context's reactor watches, and curl's timer is a steady timer. A transfer, its completion and
// the coroutine awaiting it stay on that thread; nothing wakes another thread.
//
// Ownership: whoever starts transfers (a TransportClient, per runtime) and the transfers hold it
// by shared_ptr; it is destroyed on its own thread (a last reference dropped elsewhere sends the
// destruction there). When its io_context goes away first, the context closes it on the way out:
// every transfer fails with "closed", curl's handles are released, and nothing is posted to the
// context afterwards.
struct CurlMultiOptions {
  long max_connects = 0;  // CURLMOPT_MAXCONNECTS; 0 keeps curl's default
};

class CurlMulti final : public TransferDriver, public std::enable_shared_from_this<CurlMulti> {
 public:
  using Options = CurlMultiOptions;

  // Any thread.
  static Result<std::shared_ptr<CurlMulti>> create(asio::io_context& ctx, Options options = {});
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Any thread; a start from another thread joins the multi on its own. A waiter on the multi's
  // thread is resumed there, any other through its executor. `collect`: the body will be
  // collected whole (TransferState).
  std::shared_ptr<Transfer> start(CurlEasyHandle&& easy, bool collect = false);
  // Transfers started and not yet released. Its own thread.
  size_t in_flight() const { return active_.size(); }
  // Whether its io_context has gone away (any thread).
  bool closed() const;
  asio::io_context& context() const { return ctx_; }
  // Easy handles of this multi's finished transfers, for its next ones: a handle stays with the
  // thread that uses it, in that thread's caches and allocator.
  const std::shared_ptr<CurlEasyPool>& easy_pool() const { return easy_pool_; }

  void request_cancel(std::shared_ptr<TransferState> state) override;
  void request_unpause(std::shared_ptr<TransferState> state) override;
  void defer_notify(std::shared_ptr<TransferState> state) override { ready_.push_back(std::move(state)); }
  void multiplexed_progress(TransferState& state) override;

 private:
  class Registry;
  struct Gate {
    std::mutex mu;
    bool closed = false;  // guarded by mu
  };

  CurlMulti(asio::io_context& ctx, CURLM* multi, int epoll_fd);
  ~CurlMulti() override;
  static void destroy(CurlMulti* self);

  // Runs `fn` on the multi's thread unless the context is gone.
  template <class Fn>
  void post(Fn&& fn);
  // Everything below: the multi's thread.
  void close();
  void add(std::shared_ptr<TransferState> state);
  // `woken`: the reactor or the context's host loop saw the set readable just now.
  void on_events(bool woken);
  void arm_events();
  void arm_timer(std::chrono::steady_clock::time_point at);
  void on_timer_fired(unsigned generation);
  // curl 7.88 can leave an HTTP/2 transfer with everything it needs already read off the socket
  // and nothing to make it run again: a stream's end (or its data) handled while another transfer
  // of the connection was reading, or by the transfer itself outside its own read, is noticed only
  // when the transfer next reads, and it reads only when the socket is readable or curl marked it
  // to drain. The server has sent everything, the socket stays quiet, and the transfer waits until
  // the server closes the idle connection. So each multiplexed transfer that went quiet after
  // taking in data is run once more, with a pause state change that changes nothing
  // (curl_easy_pause always makes the transfer due and look at its connection); one that then gets
  // nothing stays quiet until its next data. Outside curl's callbacks. Returns whether one of them
  // progressed since the last sweep, so another should follow.
  bool nudge_quiet_multiplexed();
  void arm_sweep();
  void on_sweep();
  // Whether curl's timeout is due (and no longer pending, then).
  bool take_due();
  void run_due_timeout();
  void post_due_now();
  std::optional<std::pair<std::shared_ptr<TransferState>, CURLcode>> next_done();
  CURLMcode socket_action(curl_socket_t fd, int bits);
  void after_curl();
  void remove(TransferState& state);
  void cancel_now(TransferState& state);
  void unpause_now(TransferState& state);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t fd);

  // What the epoll set holds for a descriptor curl told us about, by its number. curl closes the
  // sockets of connection attempts that fail or are given up without the close callback, and says
  // so (CURL_POLL_REMOVE) only afterwards: from then on the number may be another thread's, and
  // nothing may touch it until curl hands it to us again.
  struct Watch {
    uint32_t events = 0;    // as last registered with the kernel; 0: not in the set
    bool ours = false;      // opened by on_open_socket and not closed through on_close_socket since
    bool wanted = false;    // curl waits on it
    uint64_t released = 0;  // the events_round_ in which curl last stopped waiting on it
    // A connection's own socket: curl waited on it for a transfer that had its connection. curl
    // closes such a socket only through on_close_socket, so while it is ours its entry in the set
    // is its own, from one transfer to the next.
    bool connection = false;
  };
  Watch& watch(curl_socket_t fd);

  asio::io_context& ctx_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<CurlEasyPool> easy_pool_ = std::make_shared<CurlEasyPool>(64);
  Registry* registry_ = nullptr;  // until closed
  CURLM* multi_;
  int epoll_fd_;
  // Released at close: the context they belong to may be gone before the multi.
  std::optional<asio::posix::stream_descriptor> events_;  // the set through the reactor, or:
  DescriptorHost* host_ = nullptr;
  void* host_watch_ = nullptr;  // the set watched by the context's host loop
  static void on_host_ready(void* self);
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> sweep_timer_;  // see nudge_quiet_multiplexed
  bool sweep_armed_ = false;
  unsigned timer_generation_ = 0;
  // When curl wants its timeout run; the wait armed on timer_ may be earlier, and then waits on.
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  std::chrono::steady_clock::time_point timer_armed_for_;
  bool timer_waiting_ = false;
  bool due_now_posted_ = false;
  bool starting_ = false;  // inside curl_multi_add_handle
  bool due_now_ = false;   // curl asked for its timeout at once while a transfer was being added
  bool in_after_curl_ = false;
  std::unordered_map<curl_socket_t, Watch> watches_;
  uint64_t events_round_ = 0;  // advanced by every epoll_wait of on_events
  bool events_armed_ = false;
  bool closing_ = false;
  std::vector<std::shared_ptr<TransferState>> active_;
  std::vector<std::shared_ptr<TransferState>> ready_;
  std::vector<std::shared_ptr<TransferState>> delivering_;
};

}  // namespace tessark
