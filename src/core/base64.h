#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::base64 {

// Standard alphabet with padding.
std::string encode(std::string_view bytes);
inline std::string encode(const std::vector<uint8_t>& bytes) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Standard alphabet; padding required; nothing on malformed input.
std::optional<std::string> decode(std::string_view text);

}  // namespace tessark::base64
