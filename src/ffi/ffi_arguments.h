#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessark.h"

namespace tessark::ffi {

// The caller's bytes; none for an absent slice (NULL pointer or length 0).
std::optional<std::string> slice_bytes(tessark_slice slice);
// The slice as text when it is present and valid UTF-8.
std::optional<std::string> slice_text(tessark_slice slice);
std::string c_str_or_default(tessark_slice slice, std::string_view fallback);
// A NUL-terminated text when it is not NULL and is valid UTF-8.
std::optional<std::string> c_text(const char* text);

// Request arguments. Absent (NULL or zero length) gives none, so the caller's default applies; a
// present argument that cannot be read is refused with a text that names the argument (never its
// bytes), since sending a default in its place would send another request than the one asked for.
using ArgumentText = std::expected<std::optional<std::string>, std::string>;
// Valid UTF-8 without NUL bytes (the text ends up in a URL, a method or a header).
ArgumentText read_text_argument(tessark_slice slice, std::string_view name);
// A NUL-terminated text: valid UTF-8.
ArgumentText read_c_text_argument(const char* text, std::string_view name);

// One JSON object whose values are all strings, with only whitespace around it. A key given twice
// keeps its later value.
std::optional<std::map<std::string, std::string>> parse_json_string_map(std::string_view json);
// Extra request headers: none for NULL or the empty text; anything that is not such an object is
// refused as headers_json.
std::expected<std::map<std::string, std::string>, std::string> read_headers_argument(const char* headers_json);

}  // namespace tessark::ffi
