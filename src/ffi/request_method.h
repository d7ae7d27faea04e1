#pragma once

#include <expected>
#include <string>

#include "http/transport/http_request.h"
#include "tessark.h"

namespace tessark::ffi {

// The method of tessark_http_execute: default GET, compared after full Unicode upper-casing.
// Unsupported: the upper-cased text.
std::expected<HttpMethod, std::string> parse_request_method(tessark_slice method);
// Full (not one-to-one) case mapping, locale-independent: "straße" gives "STRASSE".
std::string upper_case_full(const std::string& utf8_text);
// The method of tessark_http_multipart: exactly "PUT" or "PATCH", anything else POST.
HttpMethod multipart_method(const char* method);

}  // namespace tessark::ffi
