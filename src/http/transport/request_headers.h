#pragma once

#include <string>
#include <string_view>

namespace tessark {

// A header name is an HTTP token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name);
// A header value may hold tab, the printable ASCII bytes and bytes 0x80 to 0xFF; CR, LF, NUL and
// the other control bytes would let a value end the header or the request.
bool is_header_value(std::string_view value);
// Whether every byte is tab or 0x20 to 0x7E: a response header value kept as received.
bool is_visible_ascii(std::string_view value);

// ASCII letters A to Z in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tessark
