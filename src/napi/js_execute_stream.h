#pragma once

#include <expected>
#include <string>

#include "http/client/http_request.h"
#include "http/client/stream_event.h"
#include "napi/node_api_table.h"

namespace tessark::napi {

// JsHttpClient.prototype.executeStream(method, url, body, options, callback): returns undefined at
// once; the response arrives as callback(null, text) messages, Headers, Chunk..., then exactly one
// Done or Error.
napi_value js_execute_stream(napi_env env, napi_callback_info info);

// The method in any letter case (full Unicode upper-casing). Refused: "Unknown HTTP method: " and
// the upper-cased text.
std::expected<HttpMethod, std::string> parse_method(const std::string& text);

// {"headers":{...},"status":N,"type":"Headers"}, {"data":BASE64,"type":"Chunk"}, {"type":"Done"},
// {"message":S,"type":"Error"}.
std::string stream_event_message(const StreamEvent& event);

}  // namespace tessark::napi
