#include "core/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessark::text {

// Eight bytes at a time: a high bit of `bad` says some byte is below 0x20, above 0x7E, a quote or
// a backslash (a borrow or carry can only set one after a byte that already did).
bool needs_no_escape(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
#if defined(__SSE2__)
  // Sixteen at a time where the processor has it; a signed compare takes bytes from 0x80 as below 0x20.
  __m128i wrong = _mm_setzero_si128();
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; left >= 16; p += 16, left -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    wrong = _mm_or_si128(wrong, _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
  }
  if (_mm_movemask_epi8(wrong) != 0) return false;
#endif
  constexpr uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  uint64_t bad = 0;
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t quote = w ^ (k01 * '"'), backslash = w ^ (k01 * '\\');
    bad |= ((w - k01 * 0x20) & ~w) | (w + k01) | w | ((quote - k01) & ~quote) | ((backslash - k01) & ~backslash);
  }
  if (bad & k80) return false;
  for (; left != 0; ++p, --left) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace tessark::text
