#pragma once

#include <memory>

#include "napi/js_error.h"

namespace tessark::napi {

// A Node-API thread-safe function with an unlimited queue, safe against the host finalising it
// first (at environment teardown, for instance): after that no call reaches the host again. Worker
// threads touch Node-API only through call() and release().
class ThreadsafeFunction {
 public:
  // On the JavaScript thread. `callback` may be null when `call_js` needs no JavaScript function.
  // `keep_alive`, when given, is held by a strong reference until the host finalises the function:
  // after its last release once every queued item is delivered, or at the environment's teardown.
  static JsResult<ThreadsafeFunction> create(napi_env env, napi_value callback, const char* resource_name,
                                             void* context, napi_threadsafe_function_call_js call_js,
                                             napi_value keep_alive = nullptr);

  ThreadsafeFunction(ThreadsafeFunction&&) noexcept = default;
  ThreadsafeFunction& operator=(ThreadsafeFunction&& other) noexcept;
  ~ThreadsafeFunction() { release(); }

  // From any thread. False when the host did not take the item (finalised or closing); the item
  // then stays the caller's.
  bool call(void* item, napi_threadsafe_function_call_mode mode) const;
  // Release mode: items already queued are still delivered. Later calls and releases do nothing.
  void release();
  // On the JavaScript thread: whether the function holds the event loop open.
  void ref(napi_env env) const;
  void unref(napi_env env) const;

  struct State;

 private:
  explicit ThreadsafeFunction(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tessark::napi
