#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/types.h>

#include "http/transport/easy_handle.h"
#include "http/transport/response_head.h"
#include "http/transport/transport_error.h"
#include "runtime/wait_node.h"

namespace tessark {

struct TransferState;
struct TlsConnectionNotes;

using HeadResult = std::expected<ResponseHead, TransportError>;
// A chunk of the body, or nullopt at its end.
using ChunkResult = std::expected<std::optional<std::string>, TransportError>;
using BodyResult = std::expected<std::string, TransportError>;

// Body bytes a streaming transfer holds for its consumer before it pauses.
inline constexpr size_t kMaxBufferedBody = 64 * 1024;

// What one completed wait hands back.
struct TransferOutcome {
  std::optional<TransportError> error;
  ResponseHead head;
  std::vector<std::string> blocks;  // of a collected body: what comes before `data`
  std::string data;
  bool end = false;
};

// What runs the curl handle of a transfer: a CurlMulti, on the thread of its single-threaded
// runtime ("the driver thread" below). An interface so that the transfer knows nothing of the multi.
class TransferDriver {
 public:
  virtual ~TransferDriver() = default;
  // Any thread. Both take effect on the driver thread, after the current round of curl work.
  virtual void request_cancel(std::shared_ptr<TransferState> state) = 0;
  virtual void request_unpause(std::shared_ptr<TransferState> state) = 0;
  // Driver thread, from curl's callbacks: deliver to this state's waiter once curl has returned.
  virtual void defer_notify(std::shared_ptr<TransferState> state) = 0;
  // Driver thread, from curl's callbacks: the transfer took in bytes of a multiplexed (HTTP/2)
  // connection, which may have left more in curl's buffers for the others on it.
  virtual void multiplexed_progress(TransferState& state) = 0;
};

// What the driver thread and the consumer share for one transfer. Who may touch what:
// - `easy` and `driver` are set before the driver sees the state; afterwards only the driver
//   thread uses the handle (the consumer may read finished-transfer info once released).
// - the fields under `mu` are written by curl's callbacks on the driver thread and taken or
//   cancelled by the consumer, always under the lock;
// - the fields after them, and `driver_side`, belong to the driver thread alone.
// Outcomes are taken under the lock and delivered after it is released (`Delivery`).
// It may outlive the consumer's runtime (the driver lets go of it only when curl is done), so it
// holds nothing of that runtime: the pending wait is registered with the runtime, which withdraws
// it when it goes away.
struct TransferState : std::enable_shared_from_this<TransferState> {
  enum class Wait : uint8_t { None, Head, Chunk, Body };
  using WaitNode = detail::TypedNode<TransferOutcome>;

  // A ready outcome taken out under the lock, handed to its waiter after the lock is released.
  struct Delivery {
    WaitNode* node = nullptr;
    TransferOutcome outcome;
    bool unpause = false;  // ask the driver to resume the transfer
    // Outside every lock; returns `unpause`. `here`: a waiter on this thread resumes at once, on
    // this stack (only for a driver that hands over from a handler of its own, outside curl).
    bool deliver(bool here = false);
  };

  // `collect`: the consumer will want the whole body, so it is collected from its first byte and
  // the transfer never pauses.
  TransferState(CurlEasyHandle&& handle, TransferDriver* owner, bool collect = false)
      : easy(std::move(handle)), driver(owner), collecting(collect) {}

  CurlEasyHandle easy;
  TransferDriver* driver;
  // When the total time-out runs out. curl checks it only between reads, and inflates all it read
  // in one go: a small compressed body can keep it writing for seconds, so the body's write checks too.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::mutex mu;
  // Guarded by mu; written by the driver thread except where the consumer takes or cancels.
  ResponseHead head;
  bool head_complete = false;
  bool head_taken = false;
  std::string pending;  // body bytes not yet taken
  // A body being collected fills blocks rather than one growing string: no append ever copies
  // what came before (which would hold the transfer up for as long as that takes), and joining
  // them frees each block as it goes. Full blocks, in order, before `pending`.
  std::vector<std::string> collected;
  size_t collected_size = 0;
  bool ended = false;
  std::optional<TransportError> failure;
  bool cancelled = false;
  bool collecting;
  bool paused = false;
  bool unpause_requested = false;
  bool released = false;  // the driver is done with the handle
  Wait wait = Wait::None;
  detail::WaitQueue waiter;  // the pending wait, unless its runtime withdrew it

  // Driver thread only.
  bool connected = false;
  bool notify_queued = false;
  bool reserved = false;     // the body being collected is sized
  bool sized = false;        // the first body bytes were sized
  bool expired = false;  // the write callback stopped the transfer at the deadline
  bool multiplexed = false;  // the head came over HTTP/2
  ResponseHeadParser building;  // the head as its lines arrive
  std::shared_ptr<TlsConnectionNotes> tls;  // of the connection in use, when it is TLS
  // The driver's own bookkeeping; nothing else reads it.
  struct DriverSide {
    bool in_multi = false;
    size_t slot = 0;
    bool progressed = false;  // took in data of a multiplexed connection since the last sweep
    bool nudged = false;      // run once more since it went quiet
  } driver_side;

  // Whether a wait of this kind can complete now.
  bool ready_locked(Wait w) const;
  // Takes the outcome of a ready wait into `o`, a fresh one (filled where it goes, not moved
  // there); sets *unpause when the transfer should resume.
  void take_locked(Wait w, bool* unpause, TransferOutcome& o);
  // Takes the pending wait out into `d` (a fresh one) if it has become ready (a withdrawn one is
  // forgotten).
  void take_ready_locked(Delivery& d);
  // The consumer wants the whole body: stop pausing. Returns whether to ask for an unpause.
  bool start_collecting_locked();
  // Under the lock: whether to ask the driver to resume; clears the pause.
  bool take_unpause_locked();

  // Driver thread. `here` as for Delivery::deliver.
  void finish(CURLcode code, bool here = false);
  void fail(TransportError error);
  void notify(bool here = false);

  static size_t on_write(char* ptr, size_t size, size_t nmemb, void* self);
  static size_t on_header(char* ptr, size_t size, size_t nmemb, void* self);
  static int on_prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  // From the TLS settings' context hook: the transfer of `easy` opens a connection with this context.
  static void on_tls_context(CURL* easy, SSL_CTX* ctx);

 private:
  void complete_head_locked();
  void queue_notify();
};

// Points the handle's callbacks at `state`. An error when the transfer cannot start: no handle,
// or a time limit already used up.
std::optional<TransportError> attach_callbacks(TransferState& state);

}  // namespace tessark
