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
  napi_status status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return js_fail(status, "Failed to create a promise");
  napi_value name = nullptr;
  napi_threadsafe_function tsfn = nullptr;
  status = napi_create_string_utf8(env, kResourceName, sizeof kResourceName - 1, &name);
  if (status == napi_ok)
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, deferred,
                                             &settle_on_js_thread, &tsfn);
  if (status != napi_ok) {
    // The promise never reaches JavaScript, but its deferred must still be settled to be freed.
    napi_value reason = take_exception_or_error(env, JsError{status, "Failed to create a threadsafe function"});
    if (reason == nullptr) napi_get_undefined(env, &reason);
    napi_reject_deferred(env, deferred, reason);
    return js_fail(status, "Failed to create a threadsafe function for a promise");
  }
  return std::pair<napi_value, JsPromise>{promise, JsPromise(tsfn)};
}

JsPromise& JsPromise::operator=(JsPromise&& other) noexcept {
  if (this != &other) {
    if (tsfn_ != nullptr) reject(JsError{napi_generic_failure, "the operation ended without a result"});
    tsfn_ = std::exchange(other.tsfn_, nullptr);
  }
  return *this;
}

JsPromise::~JsPromise() {
  if (tsfn_ != nullptr) reject(JsError{napi_generic_failure, "the operation ended without a result"});
}

void JsPromise::settle(Settle make) {
  napi_threadsafe_function tsfn = std::exchange(tsfn_, nullptr);
  if (tsfn == nullptr) return;
  auto* item = new (std::nothrow) Settle(std::move(make));
  // With an unlimited queue the blocking mode never waits; it only refuses once the host closes.
  if (item != nullptr && napi_call_threadsafe_function(tsfn, item, napi_tsfn_blocking) != napi_ok) delete item;
  napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

void JsPromise::reject(JsError error) {
  settle([error = std::move(error)](napi_env) -> JsResult<napi_value> { return std::unexpected(error); });
}

}  // namespace tessark::napi
