#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/tessark_error.h"

namespace tessark {

// Nesting levels a MessagePack body may have; entering the last one fails.
inline constexpr size_t kMsgpackNestingLimit = 1024;

// One JSON text (surrounding whitespace allowed) as MessagePack: object keys ascending, the last of
// a repeated key wins, integers in their shortest form, every other number as float64.
// Errors: Internal "msgpack encode: invalid JSON body: ..." or "msgpack encode: ...".
Result<std::string> json_to_msgpack(std::string_view json);

// Exactly one MessagePack value as compact JSON text, keys ascending, last repeated key winning.
// Binary and extension values, non-string keys and strings that are not UTF-8 have no JSON form.
// Errors: Internal "msgpack decode: ...", "msgpack decode: N trailing bytes (consumed C/L)" or
// "msgpack decode: json serialize: ...".
Result<std::string> msgpack_to_json(std::string_view bytes);

}  // namespace tessark
