#include "core/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
// 24 bytes to 32 characters a step (the multiply-shift unpacking and table-free translation of
// Mula and Lemire's AVX2 encoder). Bodies handed to C callers are encoded whole, and at a byte
// or so per cycle the scalar loop alone was a sixth of a 64 KiB request.
__attribute__((target("avx2"))) size_t encode_avx2(const uint8_t* in, size_t n, char* dst) {
  if (n < 28) return 0;
  // Each step loads 32 bytes from four before the next 24, so that every 128-bit lane holds its
  // twelve; the first step takes its bytes from a copy instead of reading before the input.
  alignas(32) uint8_t first[32] = {};
  std::memcpy(first + 4, in, 28);
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t i = 0;
  __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  for (;;) {
    // Four six-bit indices per 32-bit word, each in a byte of its own.
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(hi, lo);
    // Index ranges A-Z, a-z, 0-9, '+', '/' pick their offset from the small table.
    __m256i pick = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    pick = _mm256_sub_epi8(pick, _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, pick)));
    i += 24;
    dst += 32;
    if (i + 28 > n) return i;
    v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
  }
}

// Also read while other libraries are being initialised, before libgcc may have looked.
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
}  // namespace

char* encode_into(std::string_view bytes, char* dst) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size(), i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHaveAvx2) {
    i = encode_avx2(in, n, dst);
    dst += i / 3 * 4;
  }
#endif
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
