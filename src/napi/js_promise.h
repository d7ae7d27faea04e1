#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "napi/js_error.h"
#include "napi/threadsafe_function.h"

namespace tessark::napi {

// The settling end of one JavaScript promise. Made on the JavaScript thread, then moved into the
// task that computes the result; settling from any thread hands the work back to the JavaScript
// thread. A promise whose JsPromise ends unsettled is rejected rather than left pending forever.
// The promises of one environment share one thread-safe function, which holds the event loop
// open only while some promise is pending.
class JsPromise {
 public:
  // Runs on the JavaScript thread and makes the value: success resolves, failure rejects.
  using Settle = std::function<JsResult<napi_value>(napi_env)>;
  class Channel;

  // The promise value for JavaScript, and its settling end.
  static JsResult<std::pair<napi_value, JsPromise>> create(napi_env env);

  JsPromise(JsPromise&& other) noexcept
      : channel_(std::move(other.channel_)), deferred_(std::exchange(other.deferred_, nullptr)) {}
  JsPromise& operator=(JsPromise&& other) noexcept;
  JsPromise(const JsPromise&) = delete;
  JsPromise& operator=(const JsPromise&) = delete;
  ~JsPromise();

  // From any thread; only the first settlement counts. Ended on the JavaScript thread's own loop,
  // the promise is settled at once, with no trip through the thread-safe function (and `make`
  // is not copied).
  void settle(Settle make);
  template <class Make>
    requires(!std::is_same_v<std::decay_t<Make>, Settle>)
  void settle(Make&& make) {
    if (settles_here()) {
      settle_here([](void* f, napi_env env) { return (*static_cast<std::remove_reference_t<Make>*>(f))(env); }, &make);
      return;
    }
    settle(Settle(std::forward<Make>(make)));
  }
  void reject(JsError error);
  bool settled() const { return deferred_ == nullptr; }

 private:
  bool settles_here() const;
  void settle_here(JsResult<napi_value> (*make)(void*, napi_env), void* arg);
  JsPromise(std::shared_ptr<Channel> channel, napi_deferred deferred)
      : channel_(std::move(channel)), deferred_(deferred) {}
  std::shared_ptr<Channel> channel_;
  napi_deferred deferred_ = nullptr;
};

}  // namespace tessark::napi
