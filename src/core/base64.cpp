#include "core/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace tessark::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kReverse = make_reverse();

// Two output characters per 12 bits of input.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = make_pairs();
}  // namespace

char* encode_into(std::string_view bytes, char* dst) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  // Six bytes a step from one eight-byte load: four pair lookups and one eight-byte store.
  for (; i + 8 <= n; i += 6, dst += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    w >>= 16;  // the first six bytes, in order, in the low 48 bits
    uint16_t p[4];
    std::memcpy(&p[0], kPairs[(w >> 36) & 4095].data(), 2);
    std::memcpy(&p[1], kPairs[(w >> 24) & 4095].data(), 2);
    std::memcpy(&p[2], kPairs[(w >> 12) & 4095].data(), 2);
    std::memcpy(&p[3], kPairs[w & 4095].data(), 2);
    std::memcpy(dst, p, 8);
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    const auto& hi = kPairs[v >> 12];
    const auto& lo = kPairs[v & 4095];
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
  }
  if (i < n) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
    *dst++ = kAlphabet[v >> 18];
    *dst++ = kAlphabet[(v >> 12) & 63];
    *dst++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *dst++ = '=';
  }
  return dst;
}

std::string encode(std::string_view bytes) {
  std::string out;
  out.resize(encoded_size(bytes.size()));
  encode_into(bytes, out.data());
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only at the very end, at most two, and nothing after it.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return std::nullopt;
        v[k] = kReverse[static_cast<uint8_t>(c)];
        if (v[k] < 0) return std::nullopt;
      }
    }
    const uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

}  // namespace tessark::base64
