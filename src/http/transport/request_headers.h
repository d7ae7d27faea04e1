#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark {

// A header name is an HTTP token: one or more of the letters, digits and !#$%&'*+-.^_`|~.
bool is_header_name(std::string_view name);
// A header value may hold tab, the printable ASCII bytes and bytes 0x80 to 0xFF; CR, LF, NUL and
// the other control bytes would let a value end the header or the request.
bool is_header_value(std::string_view value);
// Whether every byte is tab or 0x20 to 0x7E: a response header value kept as received.
bool is_visible_ascii(std::string_view value);

// Why the caller's framing headers cannot go out with a body of `body_size` bytes, if they cannot:
// the engine frames the body itself, and a length that differs from the bytes sent would make the
// server read the rest as the start of another request. Names are in lower case. A Content-Length
// equal to the body's length passes; it is listed once even when given more than once.
std::optional<std::string> framing_error(std::vector<std::pair<std::string, std::string>>& headers,
                                         size_t body_size);

// Why a request head (URL and headers) is too large to send, if it is. curl refuses a head of more
// than 1 MiB, and says "Out of memory"; this limit leaves room for the headers curl adds itself.
std::optional<std::string> head_size_error(const std::vector<std::pair<std::string, std::string>>& headers,
                                           size_t url_size);

}  // namespace tessark
