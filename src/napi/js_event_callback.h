#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio.hpp>

#include "napi/js_error.h"
#include "napi/threadsafe_function.h"
#include "runtime/consumer_budget.h"

namespace tessark::napi {

// Texts handed to one callback that the JavaScript thread has not yet run through it, beyond which
// a producer waits (room()): 64 KiB, each text counting at least kJsQueuedItemCost, so at most 256.
inline constexpr size_t kJsQueuedBytes = 64 * 1024;
inline constexpr size_t kJsQueuedItemCost = 256;

// The channel from a task's worker threads to one JavaScript callback, called as callback(null,
// text) on the JavaScript thread. Copies share one thread-safe function, released (in release
// mode, so queued texts are still delivered) when the last copy goes, and one budget of queued
// texts: a text counts until the JavaScript callback has returned from it.
class JsEventCallback {
 public:
  // On the JavaScript thread. A failure carries the host's status and an empty message.
  // `keep_alive`, when given, cannot be collected until the last copy has gone and every text
  // handed over has been delivered (or the environment is torn down).
  static JsResult<JsEventCallback> create(napi_env env, napi_value callback, napi_value keep_alive = nullptr);

  // From any thread; never blocks, never refuses for lack of room (a producer that must not run
  // ahead waits for room() first). Dropped silently once the host has finalised the function.
  void call(std::string text) const;
  // Delivered as callback(error) for the error-first convention.
  void call_error(JsError error) const;

  // True once the texts still queued for the JavaScript thread fall below kJsQueuedBytes; false
  // when the wait was cancelled. Never blocks a thread.
  asio::awaitable<bool> room() const { return budget_.room(); }
  bool has_room() const { return budget_.has_room(); }
  const ConsumerBudget& budget() const { return budget_; }

 private:
  explicit JsEventCallback(std::shared_ptr<ThreadsafeFunction> function)
      : function_(std::move(function)), budget_(kJsQueuedBytes) {}
  std::shared_ptr<ThreadsafeFunction> function_;
  ConsumerBudget budget_;
};

}  // namespace tessark::napi
