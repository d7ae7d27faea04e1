#pragma once

#include <string>
#include <string_view>

namespace tessark::utf8 {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);
// Invalid sequences each become U+FFFD (the maximal-subpart rule).
std::string to_valid_lossy(std::string_view bytes);
// Length of the incomplete but so far valid sequence at the end of `bytes` (0 to 3).
size_t incomplete_tail(std::string_view bytes);

}  // namespace tessark::utf8
