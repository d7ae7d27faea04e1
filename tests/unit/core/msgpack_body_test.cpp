#include "core/msgpack_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

struct Golden {
  std::string json;
  std::string msgpack;  // hex
};

TEST(JsonToMsgpack, GoldenBytes) {
  const std::vector<Golden> cases = {
      {R"({"a":1})", "81 a1 61 01"},
      {R"({"b":1,"a":2})", "82 a1 61 02 a1 62 01"},
      {R"({"a":1,"b":0,"a":2})", "82 a1 61 02 a1 62 00"},
      {R"({"é":0,"a":0,"B":0})", "83 a1 42 00 a1 61 00 a2 c3 a9 00"},
      {R"([{"z":null,"y":true},[],{}])", "93 82 a1 79 c3 a1 7a c0 90 80"},
      {" \t\r\n[false]\r\n ", "91 c2"},
      {"0", "00"},
      {"127", "7f"},
      {"128", "cc 80"},
      {"256", "cd 01 00"},
      {"65536", "ce 00 01 00 00"},
      {"4294967296", "cf 00 00 00 01 00 00 00 00"},
      {"18446744073709551615", "cf ff ff ff ff ff ff ff ff"},
      {"-1", "ff"},
      {"-32", "e0"},
      {"-33", "d0 df"},
      {"-129", "d1 ff 7f"},
      {"-32769", "d2 ff ff 7f ff"},
      {"-9223372036854775808", "d3 80 00 00 00 00 00 00 00"},
      {"1.0", "cb 3f f0 00 00 00 00 00 00"},
      {"1e2", "cb 40 59 00 00 00 00 00 00"},
      {"-0", "cb 80 00 00 00 00 00 00 00"},
      {"18446744073709551616", "cb 43 f0 00 00 00 00 00 00"},
      {R"("")", "a0"},
      {R"("\"\u00e9\n")", "a4 22 c3 a9 0a"},
      {'"' + std::string(32, 'x') + '"', "d9 20" + std::string(32 * 3, ' ')},
  };
  for (const auto& c : cases) {
    auto out = json_to_msgpack(c.json);
    ASSERT_TRUE(out) << c.json << ": " << out.error().display();
    if (c.msgpack.starts_with("d9 20")) {
      EXPECT_EQ(*out, "\xd9\x20" + std::string(32, 'x'));
    } else {
      EXPECT_EQ(hex(*out), c.msgpack) << c.json;
    }
  }
}

TEST(JsonToMsgpack, InvalidJson) {
  const std::vector<std::string> cases = {
      "", "   ", R"({"a":1}x)", R"({"a":1} {})", "[1,]", R"({"a")", "1e400", "\"\xff\"", "{\"\xc3\":1}",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& body : cases) {
    auto out = json_to_msgpack(body);
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error().kind(), TessarkError::Kind::Internal);
    EXPECT_TRUE(out.error().text().starts_with("msgpack encode: invalid JSON body: ")) << out.error().text();
    EXPECT_GT(out.error().text().size(), std::string("msgpack encode: invalid JSON body: ").size());
  }
  EXPECT_TRUE(json_to_msgpack(std::string(127, '[') + std::string(127, ']')));
}

TEST(MsgpackToJson, GoldenText) {
  const std::vector<Golden> cases = {
      {R"({"a":2,"b":1})", "82 a1 62 01 a1 61 02"},
      {R"({"a":2})", "82 a1 61 01 a1 61 02"},
      {R"([null,true,false,[],{}])", "95 c0 c3 c2 90 80"},
      {"18446744073709551615", "cf ff ff ff ff ff ff ff ff"},
      {"-9223372036854775808", "d3 80 00 00 00 00 00 00 00"},
      {"-1", "ff"},
      {"1.5", "ca 3f c0 00 00"},
      {"1.0", "cb 3f f0 00 00 00 00 00 00"},
      {"null", "cb 7f f8 00 00 00 00 00 00"},
      {R"("\"é")", "a3 22 c3 a9"},
      {R"({"k":[{"x":{},"y":1}]})", "81 a1 6b 91 82 a1 79 01 a1 78 80"},
  };
  for (const auto& c : cases) {
    auto out = msgpack_to_json(unhex(c.msgpack));
    ASSERT_TRUE(out) << c.msgpack << ": " << out.error().display();
    EXPECT_EQ(*out, c.json) << c.msgpack;
  }
}

TEST(MsgpackToJson, RoundTripNormalises) {
  const std::string doc = R"( {"z":[1,-2,3.25,"s",null],"a":{"c":true,"b":1e300},"m":-0} )";
  auto packed = json_to_msgpack(doc);
  ASSERT_TRUE(packed);
  auto back = msgpack_to_json(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, R"({"a":{"b":1e300,"c":true},"m":-0.0,"z":[1,-2,3.25,"s",null]})");
}

TEST(MsgpackToJson, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "msgpack decode: unexpected end of data"},
      {"92 01", "msgpack decode: unexpected end of data"},
      {"81 a1 61", "msgpack decode: unexpected end of data"},
      {"dd ff ff ff ff", "msgpack decode: unexpected end of data"},  // no allocation for the declared count
      {"c1", "msgpack decode: invalid marker byte at offset 0"},
      {"91 c4 01 00", "msgpack decode: binary data has no JSON form"},
      {"d4 01 00", "msgpack decode: extension type has no JSON form"},
      {"81 01 02", "msgpack decode: map key is not a string"},
      {"81 91 a1 61 01", "msgpack decode: map key is not a string"},
      {"81 c0 01", "msgpack decode: map key is not a string"},
      {"a1 ff", "msgpack decode: string is not valid UTF-8"},
      {"01 02 03", "msgpack decode: 2 trailing bytes (consumed 1/3)"},
      {"81 a1 61 01 92 01 02", "msgpack decode: 3 trailing bytes (consumed 4/7)"},
  };
  for (const auto& [bytes, text] : cases) {
    auto out = msgpack_to_json(bytes.empty() ? std::string() : unhex(bytes));
    ASSERT_FALSE(out) << bytes;
    EXPECT_EQ(out.error().kind(), TessarkError::Kind::Internal);
    EXPECT_EQ(out.error().text(), text) << bytes;
  }
}

TEST(MsgpackToJson, NestingLimit) {
  const auto nested = [](size_t levels) { return std::string(levels - 1, '\x91') + '\x90'; };
  auto deepest = msgpack_to_json(nested(kMsgpackNestingLimit - 1));
  ASSERT_TRUE(deepest) << deepest.error().display();
  EXPECT_EQ(*deepest, std::string(kMsgpackNestingLimit - 1, '[') + std::string(kMsgpackNestingLimit - 1, ']'));
  for (size_t levels : {kMsgpackNestingLimit, size_t{200000}}) {
    auto out = msgpack_to_json(nested(levels));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "msgpack decode: depth limit exceeded");
  }
  // Maps count as levels too.
  std::string maps;
  for (size_t i = 0; i < kMsgpackNestingLimit; ++i) maps += "\x81\xa1k";
  maps += '\xc0';
  EXPECT_EQ(msgpack_to_json(maps).error().text(), "msgpack decode: depth limit exceeded");
}

}  // namespace
}  // namespace tessark
