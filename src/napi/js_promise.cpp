#include "napi/js_promise.h"

#include <exception>
#include <memory>
#include <string>

namespace tessark::napi {
namespace {

constexpr char kResourceName[] = "tessark.promise";

void settle_on_js_thread(napi_env env, napi_value, void* context, void* data) {
  std::unique_ptr<JsPromise::Settle> make(static_cast<JsPromise::Settle*>(data));
  auto deferred = static_cast<napi_deferred>(context);
  // A null environment means it is being torn down: nobody is left to see the promise.
  if (env == nullptr || make == nullptr) return;
  JsResult<napi_value> value = js_fail(napi_generic_failure, "internal error: unknown exception");
  try {
    value = (*make)(env);
  } catch (const std::exception& e) {
    value = js_fail(napi_generic_failure, std::string("internal error: ") + e.what());
  } catch (...) {
  }
  if (value && *value != nullptr) {
    napi_resolve_deferred(env, deferred, *value);
    return;
  }
  napi_value reason = take_exception_or_error(
      env, value ? JsError{napi_generic_failure, "Failed to create the result value"} : value.error());
  if (reason == nullptr) napi_get_undefined(env, &reason);
  napi_reject_deferred(env, deferred, reason);
}

}  // namespace

JsResult<std::pair<napi_value, JsPromise>> JsPromise::create(napi_env env) {
  napi_value promise = nullptr;
  napi_deferred deferred = nullptr;
  const napi_status status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return js_fail(status, "Failed to create a promise");
  auto function = ThreadsafeFunction::create(env, nullptr, kResourceName, deferred, &settle_on_js_thread);
  if (!function) {
    // The promise never reaches JavaScript, but its deferred must still be settled to be freed.
    napi_value reason = take_exception_or_error(env, function.error());
    if (reason == nullptr) napi_get_undefined(env, &reason);
    napi_reject_deferred(env, deferred, reason);
    return std::unexpected(std::move(function.error()));
  }
  return std::pair<napi_value, JsPromise>{promise, JsPromise(std::move(*function))};
}

JsPromise& JsPromise::operator=(JsPromise&& other) noexcept {
  if (this != &other) {
    if (function_) reject(JsError{napi_generic_failure, "the operation ended without a result"});
    function_ = std::exchange(other.function_, {});
  }
  return *this;
}

JsPromise::~JsPromise() {
  if (function_) reject(JsError{napi_generic_failure, "the operation ended without a result"});
}

void JsPromise::settle(Settle make) {
  std::optional<ThreadsafeFunction> function = std::exchange(function_, {});
  if (!function) return;
  auto item = std::make_unique<Settle>(std::move(make));
  // With an unlimited queue the blocking mode never waits; the host refuses only once it closes.
  if (function->call(item.get(), napi_tsfn_blocking)) item.release();
  function->release();
}

void JsPromise::reject(JsError error) {
  settle([error = std::move(error)](napi_env) -> JsResult<napi_value> { return std::unexpected(error); });
}

}  // namespace tessark::napi
