#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client/http_client.h"
#include "napi/js_error.h"
#include "napi/node_api_table.h"
#include "runtime/runtime.h"

namespace tessark::napi {

// Where a client's promise requests run: on its home runtime while it has a few running there, so
// that a client with little in flight stays on one thread and its connections; beyond that on the
// least busy other runtime of the pool, each of which drives connections of its own. Shared with
// the requests, which may end after the client object is gone.
class RequestPlacement {
 public:
  // The same share as the client's queue gives its home runtime.
  static constexpr uint32_t kHomeShare = HttpClient::kHomeShare;

  // A request's place, held for its whole run on that runtime.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : owner_(std::move(other.owner_)),
          running_(std::exchange(other.running_, nullptr)),
          counted_(std::exchange(other.counted_, nullptr)),
          runtime_(other.runtime_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (running_) running_->fetch_sub(1, std::memory_order_relaxed);
      if (counted_) counted_->fetch_sub(1, std::memory_order_relaxed);
    }
    Runtime& runtime() const { return *runtime_; }
    // Counted on `also` too while held (`also` outlives the ticket).
    Ticket&& also_on(std::atomic<uint32_t>& also) && {
      also.fetch_add(1, std::memory_order_relaxed);
      counted_ = &also;
      return std::move(*this);
    }

   private:
    friend class RequestPlacement;
    Ticket(std::shared_ptr<RequestPlacement> owner, std::atomic<uint32_t>* running, Runtime* runtime)
        : owner_(std::move(owner)), running_(running), runtime_(runtime) {}
    std::shared_ptr<RequestPlacement> owner_;
    std::atomic<uint32_t>* running_;
    std::atomic<uint32_t>* counted_ = nullptr;
    Runtime* runtime_;
  };

  // A place on a runtime outside the pool.
  static Ticket on(Runtime& runtime) { return Ticket(nullptr, nullptr, &runtime); }

  // `others` must outlive every request (the runtimes of a pool that is never torn down).
  RequestPlacement(Runtime& home, const std::vector<Runtime*>& others);

  static Ticket take(const std::shared_ptr<RequestPlacement>& self);

 private:
  struct Slot {
    explicit Slot(Runtime* r) : runtime(r) {}
    Runtime* runtime;
    std::atomic<uint32_t> running{0};
  };
  std::vector<std::unique_ptr<Slot>> slots_;  // the home first
};

// The native object of a JavaScript `JsHttpClient`: one share of the engine client. Requests still
// running hold shares of their own, so collecting the JavaScript object never cuts them short.
class JsHttpClient {
 public:
  static constexpr std::string_view kJsName = "JsHttpClient";
  static constexpr napi_type_tag kTypeTag{0x8c41f07d2e9b6a35ull, 0x1f6d3b9e07a2c548ull};

  // `runtime` is the one the client was built on; its requests run there, or on `others` when it
  // is busy with them.
  JsHttpClient(std::shared_ptr<HttpClient> client, Runtime& runtime, const std::vector<Runtime*>& others = {})
      : client_(std::move(client)), placement_(std::make_shared<RequestPlacement>(runtime, others)) {}

  // The native object behind a method call's `this`; InvalidArg for an object of another kind.
  static JsResult<JsHttpClient*> from_this(napi_env env, napi_value this_arg);

  const std::shared_ptr<HttpClient>& client() const { return client_; }
  // The runtime for the next promise request or stream, held until the ticket goes.
  RequestPlacement::Ticket place_request() const { return RequestPlacement::take(placement_); }

  // JavaScript passes (minMs, maxMs, multiplier, window); the engine takes the window before the
  // multiplier. Values are handed on as they are: the engine keeps odd ones usable.
  void set_adaptive_timeout(uint64_t min_ms, uint64_t max_ms, double multiplier, uint64_t window) const {
    client_->set_adaptive_timeout(min_ms, max_ms, window, multiplier);
  }

  // Callbacks of the class; the promise methods live in js_http_client_requests.cpp.
  static napi_value construct(napi_env env, napi_callback_info info);
  static napi_value metrics(napi_env env, napi_callback_info info);
  static napi_value cancel_all(napi_env env, napi_callback_info info);
  static napi_value cancel_request(napi_env env, napi_callback_info info);
  static napi_value next_request_id(napi_env env, napi_callback_info info);
  static napi_value network_changed(napi_env env, napi_callback_info info);
  static napi_value set_adaptive_timeout(napi_env env, napi_callback_info info);
  static napi_value disable_adaptive_timeout(napi_env env, napi_callback_info info);
  static napi_value circuit_breaker_state(napi_env env, napi_callback_info info);

  static napi_value get(napi_env env, napi_callback_info info);
  static napi_value post(napi_env env, napi_callback_info info);
  static napi_value put(napi_env env, napi_callback_info info);
  static napi_value patch(napi_env env, napi_callback_info info);
  static napi_value del(napi_env env, napi_callback_info info);

 private:
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<RequestPlacement> placement_;
};

}  // namespace tessark::napi
