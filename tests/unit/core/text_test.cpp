// Trimming and ASCII case folding.

#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

using namespace tessark;

TEST(Text, Trim) {
  const struct {
    std::string_view in;
    std::string_view chars;
    std::string_view out;
  } cases[] = {
      {"", text::kBlanks, ""},
      {" \t ", text::kBlanks, ""},
      {"\t a b \t", text::kBlanks, "a b"},
      {"a", text::kBlanks, "a"},
      {"\r\na\n", text::kBlanks, "\r\na\n"},  // line ends are not blanks
      {"\r\n\v\f a \t\n", text::kAsciiSpace, "a"},
      {std::string_view("\0a\0", 3), text::kAsciiSpace, std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in, c.chars), c.out) << c.in;
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(text::ascii_lower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  // Bytes outside ASCII are left alone, also those that are letters in Latin-1 or UTF-8.
  EXPECT_EQ(text::ascii_lower("\xC3\x89\xC9"), "\xC3\x89\xC9");
  static_assert(text::ascii_lower('Q') == 'q' && text::ascii_lower('@') == '@');
  EXPECT_TRUE(text::ascii_iequals("X-Request-Id", "x-request-ID"));
  EXPECT_TRUE(text::ascii_iequals("", ""));
  EXPECT_FALSE(text::ascii_iequals("a", "ab"));
  EXPECT_FALSE(text::ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
}
