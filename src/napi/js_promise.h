#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "napi/js_error.h"
#include "napi/threadsafe_function.h"

namespace tessark::napi {

// The settling end of one JavaScript promise. Made on the JavaScript thread, then moved into the
// task that computes the result; settling from any thread hands the work back to the JavaScript
// thread. A promise whose JsPromise ends unsettled is rejected rather than left pending forever.
class JsPromise {
 public:
  // Runs on the JavaScript thread and makes the value: success resolves, failure rejects.
  using Settle = std::function<JsResult<napi_value>(napi_env)>;

  // The promise value for JavaScript, and its settling end.
  static JsResult<std::pair<napi_value, JsPromise>> create(napi_env env);

  JsPromise(JsPromise&& other) noexcept : function_(std::exchange(other.function_, {})) {}
  JsPromise& operator=(JsPromise&& other) noexcept;
  JsPromise(const JsPromise&) = delete;
  JsPromise& operator=(const JsPromise&) = delete;
  ~JsPromise();

  // From any thread; only the first settlement counts.
  void settle(Settle make);
  void reject(JsError error);
  bool settled() const { return !function_.has_value(); }

 private:
  explicit JsPromise(ThreadsafeFunction function) : function_(std::move(function)) {}
  std::optional<ThreadsafeFunction> function_;
};

}  // namespace tessark::napi
