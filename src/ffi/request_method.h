#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "http/client/http_request.h"
#include "tessark.h"

namespace tessark::ffi {

// The method of tessark_http_execute: compared after full Unicode upper-casing.
// Unsupported: the upper-cased text.
std::expected<HttpMethod, std::string> parse_request_method(std::string_view method);
// Full (not one-to-one) case mapping, locale-independent: "straße" gives "STRASSE".
std::string upper_case_full(const std::string& utf8_text);
// The method of tessark_http_multipart: exactly "PUT" or "PATCH", anything else (NULL too) POST;
// refused when it is not UTF-8.
std::expected<HttpMethod, std::string> multipart_method(const char* method);

// The arguments that tessark_http_execute, tessark_http_execute_with_id and
// tessark_http_execute_stream share.
struct ExecuteArguments {
  tessark_slice method, url, body, content_type;
  const char* headers_json;
  uint32_t timeout_ms;
};

// Their request, or the text of the synchronous report: an unreadable argument, or an unsupported
// method as `unsupported_prefix` followed by its upper-cased text.
std::expected<HttpRequest, std::string> read_execute_request(const ExecuteArguments& args,
                                                             std::string_view unsupported_prefix);

}  // namespace tessark::ffi
