// Decoding and encoding code points, with invalid input replaced as to_valid_lossy does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

using namespace tessark;

TEST(Utf8, DecodesAndEncodesCodePoints) {
  const std::pair<std::string, std::vector<char32_t>> cases[] = {
      {"", {}},
      {"a\x7F", {U'a', 0x7F}},
      {"\xC2\x80\xDF\xBF", {0x80, 0x7FF}},
      {"\xE0\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBF", {0x800, 0xFFFD, 0xFFFF}},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x10000, 0x10FFFF}},
      // Invalid: overlong, surrogate, above U+10FFFF, stray continuation, truncated sequence.
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},
      {"\xED\xA0\x80x", {0xFFFD, 0xFFFD, 0xFFFD, U'x'}},
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\x80y", {0xFFFD, U'y'}},
      {"\xE2\x82", {0xFFFD}},
      {"\xF0\x9F\x98z", {0xFFFD, U'z'}},
  };
  for (const auto& [bytes, expected] : cases) {
    std::vector<char32_t> got;
    std::string encoded;
    for (size_t i = 0; i < bytes.size();) {
      got.push_back(utf8::decode_next(bytes, i));
      utf8::append(encoded, got.back());
    }
    EXPECT_EQ(got, expected) << bytes;
    EXPECT_EQ(encoded, utf8::to_valid_lossy(bytes)) << bytes;
  }
}
