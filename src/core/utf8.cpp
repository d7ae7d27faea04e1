#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace tessark::utf8 {

namespace {

// Length of the valid sequence starting at `i`, or 0; `partial` is set when the input ends inside
// a sequence that is valid so far. Invalid sequences follow the maximal-subpart rule: `skip` is how
// many bytes one U+FFFD replaces.
size_t sequence_at(std::string_view s, size_t i, size_t& skip, bool& partial) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  partial = false;
  skip = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      partial = true;
      skip = k;
      return 0;
    }
    const uint8_t x = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      skip = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t skip;
    bool partial;
    const size_t n = sequence_at(bytes, i, skip, partial);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip;
    bool partial;
    const size_t n = sequence_at(bytes, i, skip, partial);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

char32_t decode_next(std::string_view bytes, size_t& i) {
  size_t skip;
  bool partial;
  const size_t n = sequence_at(bytes, i, skip, partial);
  if (n == 0) {
    i += skip;
    return U'\uFFFD';
  }
  // Lead byte bits by length: 7, 5, 4 or 3; each continuation byte adds 6.
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<uint8_t>(bytes[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
  i += n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  const int continuation = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr uint8_t kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[continuation] | (cp >> (6 * continuation)));
  for (int k = continuation - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

size_t incomplete_tail(std::string_view bytes) {
  const size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (size_t i = start; i < bytes.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (c < 0x80 || (c & 0xC0) == 0x80) continue;
    size_t skip;
    bool partial;
    sequence_at(bytes, i, skip, partial);
    return partial ? bytes.size() - i : 0;
  }
  return 0;
}

}  // namespace tessark::utf8
