#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "napi/node_api_table.h"
#include "runtime/loop_runtime.h"

namespace tessark::napi {

// The main JavaScript thread's own runtime, driven from its libuv loop: a client's first few
// promise requests run there, so that one in flight costs no hop to another thread and back, and
// their promises settle where they end. Worker threads' environments have none and use the pool.
class JsLoop {
 public:
  // Requests in flight (on either road) from which new ones go to the pool: the JavaScript thread
  // has its own work to do, and under load the pool spreads the requests over several threads.
  // Counting only the loop's own would not do: they end quickly, so few are ever in flight there
  // while the JavaScript thread is already saturated with them.
  static constexpr uint32_t kShare = 4;
  // A loop with requests in flight that has not been driven for this long means the JavaScript
  // thread is busy elsewhere: new requests go to the pool rather than wait for it.
  static constexpr std::chrono::microseconds kBusyAfter{2000};

  // The loop of `env`, attached on first use (JavaScript thread). nullptr for an environment of a
  // worker thread, after the environment began to end, or when the loop could not be attached.
  static JsLoop* of(napi_env env);

  Runtime& runtime() { return loop_.runtime(); }
  // The environment's promise requests in flight, on the loop or the pool.
  std::atomic<uint32_t>& in_flight() { return in_flight_; }
  // Whether a new request should run here (JavaScript thread).
  bool accepts() const;

  // From a JavaScript call, with the caller's scope: runs `start` on the loop's runtime as its
  // worker, and then what is ready, so that a request spawned there starts at once. While the loop
  // is being driven already, `start` just runs (its posts are then run by that round).
  template <class Start>
  void run_in_call(napi_env env, Start&& start) {
    drive(env, true, false, [](void* f) { (*static_cast<std::remove_reference_t<Start>*>(f))(); }, &start);
  }

  // Whether a promise of `env` may be settled on this stack: the loop is being driven on the
  // JavaScript thread, with the scopes a settlement needs (opened here when needed).
  static bool settles_here(napi_env env);

  struct Attachment;
  class Host;

 private:
  JsLoop();
  // `readable`: libuv saw the runtime's descriptor readable, so its reactor has events.
  void drive(napi_env env, bool in_call, bool readable, void (*start)(void*), void* arg);

  LoopRuntime loop_;
  Host* host_ = nullptr;  // the runtime context's, which outlives the loop
  std::atomic<uint32_t> in_flight_{0};
  std::chrono::steady_clock::time_point last_driven_{};
  bool driving_ = false;
  Attachment* attached_ = nullptr;  // JavaScript thread only; null once detached
};

}  // namespace tessark::napi
