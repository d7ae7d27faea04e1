#pragma once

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

// One JSON object whose values are all strings, with only whitespace around it. A key given twice
// keeps its later value.
std::optional<std::map<std::string, std::string>> parse_json_string_map(std::string_view json);
// Extra request headers. Anything unreadable gives none at all rather than an error.
std::map<std::string, std::string> parse_headers_json(const char* headers_json);

}  // namespace tessark::ffi
