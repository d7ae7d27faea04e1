#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessark::utf8 {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);
// Invalid sequences each become U+FFFD (the maximal-subpart rule).
std::string to_valid_lossy(std::string_view bytes);
// The code point that starts at `i`, moving `i` past it. An invalid sequence gives U+FFFD and is passed
// over as to_valid_lossy replaces it.
char32_t decode_next(std::string_view bytes, size_t& i);
// Appends the encoding of a Unicode scalar value.
void append(std::string& out, char32_t cp);
// Length of the incomplete but so far valid sequence at the end of `bytes` (0 to 3).
size_t incomplete_tail(std::string_view bytes);

}  // namespace tessark::utf8
