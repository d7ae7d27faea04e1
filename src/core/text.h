#pragma once

// Byte-wise ASCII helpers for protocol text (header names and values, hosts, schemes, pins).

#include <cstddef>
#include <string>
#include <string_view>

namespace tessark::text {

// HTTP's optional white space: space and horizontal tab.
inline constexpr std::string_view kBlanks = " \t";
// White space as the C locale has it: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the bytes of `chars` at either end.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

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

}  // namespace tessark::text
