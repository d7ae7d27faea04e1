#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "napi/node_api_table.h"

namespace tessark::napi {

// A failure of the binding layer: the Node-API status whose name becomes the Error's code, and the
// message. Engine failures arrive here as GenericFailure with the error record (see to_napi_error).
struct JsError {
  napi_status status = napi_generic_failure;
  std::string message;
};

template <typename T>
using JsResult = std::expected<T, JsError>;

inline std::unexpected<JsError> js_fail(napi_status status, std::string message) {
  return std::unexpected<JsError>(JsError{status, std::move(message)});
}

// "InvalidArg", "StringExpected", ...; "Unknown" for a value outside the table.
std::string_view status_name(napi_status status);

// A JavaScript Error with the status name as its code. Never throws; nullptr when even that fails.
napi_value make_js_error(napi_env env, const JsError& error);

// Throws `error` in JavaScript. A PendingException status throws nothing new, and an exception
// that is already pending is rethrown in place of the new Error.
void throw_js_error(napi_env env, const JsError& error);

// The value a failed call leaves behind for a promise rejection or callback argument: the pending
// exception when there is one, else a new Error made from `error`.
napi_value take_exception_or_error(napi_env env, const JsError& error);

}  // namespace tessark::napi
