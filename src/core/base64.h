#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::base64 {

// Standard alphabet with padding.
std::string encode(std::string_view bytes);
// The length of encode(bytes) for `size` bytes.
constexpr size_t encoded_size(size_t size) { return (size + 2) / 3 * 4; }
// Writes encode(bytes) at out, which has room for encoded_size(bytes.size()) characters; returns
// the end of what it wrote. For texts that are built around the encoding without another copy.
char* encode_into(std::string_view bytes, char* out);
inline std::string encode(const std::vector<uint8_t>& bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Standard alphabet; padding required; nothing on malformed input.
std::optional<std::string> decode(std::string_view text);

}  // namespace tessark::base64
