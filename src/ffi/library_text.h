#pragma once

#include <string_view>

namespace tessark::ffi {

// A NUL-terminated copy on the C heap, every NUL byte of `text` left out so the receiver can never
// read a shortened text. Released by tessark_free_event_data. Throws std::bad_alloc.
char* library_text(std::string_view text);

}  // namespace tessark::ffi
