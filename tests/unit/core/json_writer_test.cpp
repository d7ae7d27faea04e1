#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/utf8.h"

using namespace tessark;

TEST(FormatDouble, Layout) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {5e-6, "5e-6"},
      {1.25e-7, "1.25e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(json::format_double(v), want) << v;
}

TEST(JsonWriter, CompactNesting) {
  json::Writer w;
  w.begin_object().key("a").integer(-1).key("b").begin_array().boolean(true).null().string("x").end_array();
  w.key("c").begin_object().end_object().key("d").unsigned_integer(UINT64_MAX).key("e").number(0.5);
  w.key("f").begin_array().begin_object().key("g").raw("[1]").end_object().begin_array().end_array().end_array();
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":-1,"b":[true,null,"x"],"c":{},"d":18446744073709551615,"e":0.5,"f":[{"g":[1]},[]]})");
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(json::quote(std::string_view("q\"b\\\n\r\t\b\f\x01\x1f/\x7f\xC3\xA9", 15)),
            "\"q\\\"b\\\\\\n\\r\\t\\b\\f\\u0001\\u001f/\x7f\xC3\xA9\"");
  EXPECT_EQ(json::quote(std::string_view("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(json::quote("\xFF"), "\"\xEF\xBF\xBD\"");
}

// Long texts are scanned eight bytes at a time: every character that needs an escape is still found
// wherever it sits, and bytes from 0x80 up never are (0xC3 0xA9 is U+00E9).
TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfLongTexts) {
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c >= 0x20) out.push_back(static_cast<char>(c));
      else {
        const char* named[] = {"b", "t", "n", nullptr, "f", "r"};
        if (c >= 8 && c <= 13 && named[c - 8]) out += std::string("\\") + named[c - 8];
        else {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        }
      }
    }
    return out + "\"";
  };
  for (int c = 0; c < 0x80; ++c) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'A');
      text[at] = static_cast<char>(c);
      ASSERT_EQ(json::quote(text), reference(text)) << "byte " << c << " at " << at;
    }
  }
  std::string accented;
  for (int i = 0; i < 9; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(json::quote(accented), "\"" + accented + "\"");
  for (size_t at = 0; at < 17; ++at) {
    std::string bad(17, 'a');
    bad[at] = '\xFF';
    EXPECT_FALSE(utf8::is_valid(bad)) << at;
  }
}

TEST(Base64, RoundTripsAndRejects) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64::encode(raw), enc);
    EXPECT_EQ(base64::decode(enc), raw);
  }
  for (const char* bad : {"Zg", "Zg=a", "Z===", "Zm9v!A==", "=AAA", "Zg==Zg=="}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Base64, LongInputsMatchABitByBitEncoding) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](const std::string& raw) {
    std::string out;
    size_t bits = 0, acc = 0;
    for (unsigned char c : raw) {
      acc = (acc << 8) | c;
      for (bits += 8; bits >= 6; bits -= 6) out.push_back(alphabet[(acc >> (bits - 6)) & 63]);
    }
    if (bits) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    while (out.size() % 4) out.push_back('=');
    return out;
  };
  std::string raw;
  for (size_t len = 0; len <= 200; ++len) {
    EXPECT_EQ(base64::encode(raw), reference(raw)) << len;
    EXPECT_EQ(base64::decode(base64::encode(raw)), raw) << len;
    raw.push_back(static_cast<char>(len * 37 + 11));  // high and low bytes alike
  }
  // Every byte value at every offset of a wide step, and a tail that ends exactly at the input's
  // end (a read past it would show under the address sanitizer).
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b * (round + 1) + round));
  for (size_t skip = 0; skip < 24; ++skip) {
    std::string part = all.substr(skip);
    EXPECT_EQ(base64::encode(part), reference(part)) << skip;
  }
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(utf8::is_valid("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
  EXPECT_EQ(utf8::to_valid_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");     // one U+FFFD for a truncated sequence
  EXPECT_EQ(utf8::to_valid_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte
  EXPECT_EQ(utf8::incomplete_tail("ab\xE2\x82"), 2u);
  EXPECT_EQ(utf8::incomplete_tail("ab\xF0\x9F\x98"), 3u);
  EXPECT_EQ(utf8::incomplete_tail("ab\xE2\x82\xAC"), 0u);
  EXPECT_EQ(utf8::incomplete_tail("ab\xFF"), 0u);
  EXPECT_EQ(utf8::incomplete_tail("ab\xE2\x28"), 0u);
}
