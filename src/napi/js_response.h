#pragma once

#include "http/client/http_request.h"
#include "napi/js_error.h"

namespace tessark::napi {

// The object a request promise resolves with: {status, headers, body, elapsedMs}. On the
// JavaScript thread. A large body becomes the Buffer's memory without a copy.
JsResult<napi_value> response_to_js(napi_env env, HttpResponse&& response);

}  // namespace tessark::napi
