#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "napi/js_error.h"

namespace tessark::napi {

// The options object of the JavaScript request methods.
struct RequestOptions {
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<uint32_t> timeout_ms;
  std::optional<std::string> content_type;

  // undefined or null: no options. Members are read in the order headers, timeoutMs,
  // contentType; the first failure ends the reading and names its member.
  static JsResult<std::optional<RequestOptions>> from_js(napi_env env, napi_value value);
};

}  // namespace tessark::napi
