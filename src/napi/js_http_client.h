#pragma once

#include <memory>
#include <string_view>

#include "http/client/http_client.h"
#include "napi/js_error.h"
#include "napi/node_api_table.h"
#include "runtime/runtime.h"

namespace tessark::napi {

// The native object of a JavaScript `JsHttpClient`: one share of the engine client. Requests still
// running hold shares of their own, so collecting the JavaScript object never cuts them short.
class JsHttpClient {
 public:
  static constexpr std::string_view kJsName = "JsHttpClient";
  static constexpr napi_type_tag kTypeTag{0x8c41f07d2e9b6a35ull, 0x1f6d3b9e07a2c548ull};

  // `runtime` is the one the client was built on; its requests run there.
  JsHttpClient(std::shared_ptr<HttpClient> client, Runtime& runtime) : client_(std::move(client)), runtime_(&runtime) {}

  // The native object behind a method call's `this`; InvalidArg for an object of another kind.
  static JsResult<JsHttpClient*> from_this(napi_env env, napi_value this_arg);

  const std::shared_ptr<HttpClient>& client() const { return client_; }
  Runtime& runtime() const { return *runtime_; }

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
  Runtime* runtime_;
};

}  // namespace tessark::napi
