#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "napi/js_error.h"

namespace tessark::napi {

// Argument conversions: no coercion, a value of the wrong type fails with the status the Node-API
// getter returns ("StringExpected", "NumberExpected") and a message naming the value's type.
JsResult<std::string> to_string(napi_env env, napi_value value);
JsResult<int64_t> to_int64(napi_env env, napi_value value);
JsResult<uint32_t> to_uint32(napi_env env, napi_value value);
JsResult<double> to_double(napi_env env, napi_value value);

// napi_typeof as "Undefined", "Null", "Boolean", ... ("Unknown" for a type outside the list).
std::string_view type_name(napi_valuetype type);
JsResult<napi_valuetype> type_of(napi_env env, napi_value value);

// How a conversion message shows a value that is not a string: booleans and numbers by their text,
// functions by name, objects by their type and at most their keys (never their values, which may
// hold credentials), anything else by its type name. Leaves no exception pending.
std::string describe_value(napi_env env, napi_value value);

// Results.
JsResult<napi_value> undefined_value(napi_env env);
JsResult<napi_value> null_value(napi_env env);
JsResult<napi_value> make_boolean(napi_env env, bool value);
JsResult<napi_value> make_int64(napi_env env, int64_t value);
JsResult<napi_value> make_uint32(napi_env env, uint32_t value);
JsResult<napi_value> make_double(napi_env env, double value);
JsResult<napi_value> make_string(napi_env env, std::string_view text);
JsResult<napi_value> make_object(napi_env env);
JsResult<void> set_named(napi_env env, napi_value object, const char* name, napi_value value);

// undefined or null for none, else a Buffer whose bytes are copied on the JavaScript thread, so
// that no worker ever reads JavaScript memory and the Buffer is free again when the call returns.
// Anything else fails with InvalidArg and a message naming the body and what it must be.
JsResult<std::optional<std::string>> copy_buffer_argument(napi_env env, napi_value value);

}  // namespace tessark::napi
