#include "napi/request_options.h"

#include <string>
#include <vector>

#include "napi/js_convert.h"

namespace tessark::napi {
namespace {

std::unexpected<JsError> with_member(JsError error, std::string_view member) {
  error.message += std::string(" on RequestOptions.") + std::string(member);
  return std::unexpected<JsError>(std::move(error));
}

JsResult<napi_value> member(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  const napi_status status = napi_get_named_property(env, object, name, &value);
  if (status != napi_ok) return js_fail(status, std::string("Failed to get property with field `") + name + "`");
  return value;
}

// The member's value, or nullopt when it is undefined.
JsResult<std::optional<napi_value>> present_member(napi_env env, napi_value object, const char* name) {
  auto value = member(env, object, name);
  if (!value) return std::unexpected(std::move(value.error()));
  auto type = type_of(env, *value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == napi_undefined) return std::optional<napi_value>{};
  return std::optional<napi_value>{*value};
}

JsResult<std::map<std::string, std::string>> read_headers(napi_env env, napi_value object) {
  napi_value names = nullptr;
  napi_status status = napi_get_property_names(env, object, &names);
  if (status != napi_ok) return js_fail(status, "Failed to get property names of given object");
  bool is_array = false;
  status = napi_is_array(env, names, &is_array);
  if (status != napi_ok) return js_fail(status, "Failed to check given napi value is array");
  if (!is_array) return js_fail(napi_invalid_arg, "Given napi value is not an array");
  uint32_t count = 0;
  status = napi_get_array_length(env, names, &count);
  if (status != napi_ok) return js_fail(status, "Failed to get Array length");

  std::vector<std::string> keys;
  keys.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    napi_value key = nullptr;
    status = napi_get_element(env, names, i, &key);
    if (status != napi_ok) return js_fail(status, "Failed to get element with index `" + std::to_string(i) + "`");
    auto text = to_string(env, key);
    if (!text) return std::unexpected(std::move(text.error()));
    keys.push_back(std::move(*text));
  }

  std::map<std::string, std::string> headers;
  for (auto& key : keys) {
    auto value = present_member(env, object, key.c_str());
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) continue;
    auto text = to_string(env, **value);
    if (!text) return std::unexpected(std::move(text.error()));
    headers.insert_or_assign(std::move(key), std::move(*text));
  }
  return headers;
}

}  // namespace

JsResult<std::optional<RequestOptions>> RequestOptions::from_js(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return js_fail(status, "Failed to convert the given value into an optional RequestOptions");
  if (type == napi_undefined || type == napi_null) return std::optional<RequestOptions>{};

  RequestOptions options;
  auto headers = present_member(env, value, "headers");
  if (!headers) return with_member(std::move(headers.error()), "headers");
  if (*headers) {
    auto read = read_headers(env, **headers);
    if (!read) return with_member(std::move(read.error()), "headers");
    options.headers = std::move(*read);
  }

  auto timeout = present_member(env, value, "timeoutMs");
  if (!timeout) return with_member(std::move(timeout.error()), "timeoutMs");
  if (*timeout) {
    auto number = to_uint32(env, **timeout);
    if (!number) return with_member(std::move(number.error()), "timeoutMs");
    options.timeout_ms = *number;
  }

  auto content_type = present_member(env, value, "contentType");
  if (!content_type) return with_member(std::move(content_type.error()), "contentType");
  if (*content_type) {
    auto text = to_string(env, **content_type);
    if (!text) return with_member(std::move(text.error()), "contentType");
    options.content_type = std::move(*text);
  }
  return std::optional<RequestOptions>{std::move(options)};
}

}  // namespace tessark::napi
