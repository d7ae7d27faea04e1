#include "ffi/request_method.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "ffi/ffi_arguments.h"

namespace tessark::ffi {

std::string upper_case_full(const std::string& utf8_text) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8_text);
  text.toUpper(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::expected<HttpMethod, std::string> parse_request_method(std::string_view method) {
  std::string upper = upper_case_full(std::string(method));
  if (auto parsed = http_method_from_name(upper)) return *parsed;
  return std::unexpected(std::move(upper));
}

std::expected<HttpMethod, std::string> multipart_method(const char* method) {
  auto text = read_c_text_argument(method, "method");
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "PUT") return HttpMethod::Put;
  if (*text == "PATCH") return HttpMethod::Patch;
  return HttpMethod::Post;
}

std::expected<HttpRequest, std::string> read_execute_request(const ExecuteArguments& a,
                                                             std::string_view unsupported_prefix) {
  auto method_text = read_text_argument(a.method, "method");
  if (!method_text) return std::unexpected(std::move(method_text.error()));
  auto method = parse_request_method(method_text->value_or("GET"));
  if (!method) return std::unexpected(std::string(unsupported_prefix) + method.error());
  auto url = read_text_argument(a.url, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  auto content_type = read_text_argument(a.content_type, "content_type");
  if (!content_type) return std::unexpected(std::move(content_type.error()));
  auto headers = read_headers_argument(a.headers_json);
  if (!headers) return std::unexpected(std::move(headers.error()));

  HttpRequest request;
  request.method = *method;
  request.url = url->value_or("/");
  request.body = slice_bytes(a.body);
  request.content_type = std::move(*content_type);
  request.headers = std::move(*headers);
  if (a.timeout_ms != 0) request.timeout_ms = a.timeout_ms;
  return request;
}

}  // namespace tessark::ffi
