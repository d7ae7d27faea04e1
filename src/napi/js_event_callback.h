#pragma once

#include <memory>
#include <string>

#include "napi/js_error.h"
#include "napi/threadsafe_function.h"

namespace tessark::napi {

// The channel from a task's worker threads to one JavaScript callback, called as callback(null,
// text) on the JavaScript thread. Copies share one thread-safe function, released (in release
// mode, so queued texts are still delivered) when the last copy goes.
class JsEventCallback {
 public:
  // On the JavaScript thread. A failure carries the host's status and an empty message.
  static JsResult<JsEventCallback> create(napi_env env, napi_value callback);

  // From any thread; never blocks. Dropped silently once the host has finalised the function.
  void call(std::string text) const;
  // Delivered as callback(error) for the error-first convention.
  void call_error(JsError error) const;

 private:
  explicit JsEventCallback(std::shared_ptr<ThreadsafeFunction> function) : function_(std::move(function)) {}
  std::shared_ptr<ThreadsafeFunction> function_;
};

}  // namespace tessark::napi
