#pragma once

// Byte-wise ASCII helpers for protocol text (header names and values, hosts, schemes, pins).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessark::text {

// HTTP's optional white space: space and horizontal tab.
inline constexpr std::string_view kBlanks = " \t";
// White space as the C locale has it: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Whether `set` holds `c`. Sets are a few bytes: a loop, not a search call for each byte looked at.
constexpr bool holds(std::string_view set, char c) {
  for (char x : set)
    if (x == c) return true;
  return false;
}

// `s` without the bytes of `chars` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  size_t first = 0, end = s.size();
  while (first != end && holds(chars, s[first])) ++first;
  while (end != first && holds(chars, s[end - 1])) --end;
  return s.substr(first, end - first);
}

// Every byte is printable ASCII but a quote or a backslash: JSON and JavaScript take the text as
// it is, without an escape.
bool needs_no_escape(std::string_view text);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters A to Z in lower case; every other byte unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// memcpy for the short texts of a head (names, values): up to 16 bytes in two overlapping moves
// at most, without a call.
inline void copy_short(char* to, const char* from, size_t n) {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(to, from, n);
      return;
    }
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace tessark::text
