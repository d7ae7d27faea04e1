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

std::expected<HttpMethod, std::string> parse_request_method(tessark_slice method) {
  std::string upper = upper_case_full(c_str_or_default(method, "GET"));
  if (auto parsed = http_method_from_name(upper)) return *parsed;
  return std::unexpected(std::move(upper));
}

HttpMethod multipart_method(const char* method) {
  auto text = c_text(method);
  if (text == "PUT") return HttpMethod::Put;
  if (text == "PATCH") return HttpMethod::Patch;
  return HttpMethod::Post;
}

}  // namespace tessark::ffi
