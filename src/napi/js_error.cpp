/*
 * Turns a binding-layer failure into a JavaScript Error, either thrown or handed back as a value.
 * Both routes first ask the environment for a pending exception and prefer it to a new Error, so
 * the first cause is the one JavaScript sees. A new Error takes its code from the status table and
 * its message from the JsError.
 */
#include "napi/js_error.h"

#include <array>

namespace tessark::napi {

std::string_view status_name(napi_status status) {
  // Indexed by the numeric napi_status, so the order must follow that enum: napi_pending_exception
  // is 10 and finds "PendingException". A negative value becomes huge in the cast below and gives
  // "Unknown".
  static constexpr std::array<std::string_view, 23> kNames = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  const auto index = static_cast<size_t>(status);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

napi_value make_js_error(napi_env env, const JsError& error) {
  const std::string_view code = status_name(error.status);
  napi_value code_value = nullptr;
  napi_value message_value = nullptr;
  napi_value result = nullptr;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok) return nullptr;
  if (napi_create_string_utf8(env, error.message.data(), error.message.size(), &message_value) != napi_ok)
    return nullptr;
  if (napi_create_error(env, code_value, message_value, &result) != napi_ok) return nullptr;
  return result;
}

namespace {

// Clearing matters: while an exception is pending most Node-API calls fail, so no Error could be
// built. The caller must then deliver the value, or the exception is lost.
napi_value take_pending_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return nullptr;
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return nullptr;
  return exception;
}

}  // namespace

void throw_js_error(napi_env env, const JsError& error) {
  if (error.status == napi_pending_exception) return;
  if (napi_value pending = take_pending_exception(env)) {
    napi_throw(env, pending);
    return;
  }
  if (napi_value value = make_js_error(env, error)) {
    napi_throw(env, value);
    return;
  }
  // Last resort when no Error value could be built. The copy gives the C call a terminated string,
  // which a string_view does not promise.
  const std::string_view code = status_name(error.status);
  napi_throw_error(env, std::string(code).c_str(), error.message.c_str());
}

napi_value take_exception_or_error(napi_env env, const JsError& error) {
  if (napi_value pending = take_pending_exception(env)) return pending;
  return make_js_error(env, error);
}

}  // namespace tessark::napi
